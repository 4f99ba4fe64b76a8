import { afterEach, describe, expect, test, vi } from 'vitest'
import {
  OVERRIDE_KEY,
  applyLocaleEvent,
  createUiI18n,
  detectSystemLocale,
  initialLocale,
  setLocaleOverride,
} from '../src/i18n/locale.js'
import MESSAGES from '../src/i18n/messages/index.js'
import { isDashboardFragment } from '../src/routing.js'

function withLanguage(tag) {
  vi.spyOn(window.navigator, 'language', 'get').mockReturnValue(tag)
}

afterEach(() => {
  vi.restoreAllMocks()
  localStorage.clear()
  delete window.__shellMock
})

describe('system language', () => {
  test.each([
    ['zh-CN', 'zh'],
    ['zh-SG', 'zh'],
    ['zh', 'zh'],
    ['zh-twx', 'zh'],
    ['zh-TW', 'zh-Hant'],
    ['zh-HK', 'zh-Hant'],
    ['zh-MO', 'zh-Hant'],
    ['zh-Hant', 'zh-Hant'],
    ['zh-Hant-CN', 'zh-Hant'],
    ['zh-Hans-HK', 'zh-Hant'],
    ['ZH-tw', 'zh-Hant'],
    ['zh-tw_x', 'zh'],
    ['zh-tw.utf8', 'zh-Hant'],
    ['ja-JP', 'ja'],
    ['pt-BR', 'pt'],
    ['ko', 'ko'],
    ['EN-GB', 'en'],
    ['de-AT', 'de'],
    ['es-419', 'es'],
    ['fr-CA', 'fr'],
    ['it-IT', 'en'],
    ['nb-NO', 'en'],
    ['sv', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('%j -> %s', (tag, code) => {
    expect(detectSystemLocale(tag)).toBe(code)
  })
})

describe('initial language', () => {
  test.each([
    ['ja', 'de-DE', 'ja'],
    ['zh-Hant', 'en-US', 'zh-Hant'],
    [null, 'de-DE', 'de'],
    ['JA', 'fr-FR', 'fr'],
    ['jp', 'fr-FR', 'fr'],
    ['zh-hant', 'ko-KR', 'ko'],
    ['', 'pt-PT', 'pt'],
  ])('stored %j with system %s -> %s', (stored, tag, code) => {
    withLanguage(tag)
    if (stored !== null) localStorage.setItem(OVERRIDE_KEY, stored)
    expect(initialLocale()).toBe(code)
    // Reading never changes what is stored.
    expect(localStorage.getItem(OVERRIDE_KEY)).toBe(stored)
  })
})

describe('translation fallback chain', () => {
  // A copy of the tables with gaps, to see where each text comes from.
  const messages = structuredClone(MESSAGES)
  delete messages['zh-Hant'].bubble.done_title
  delete messages['zh-Hant'].bubble.done_no_new
  delete messages.zh.bubble.done_no_new
  delete messages.ja.bubble.done_title
  for (const code of Object.keys(messages)) delete messages[code].bubble.pair_phone

  test.each([
    ['zh-Hant', 'bubble.done_title', '完成'], // from zh
    ['zh-Hant', 'bubble.done_no_new', 'Up to date'], // from en
    ['ja', 'bubble.done_title', 'Done'], // ja falls straight back to en
    ['de', 'bubble.pair_phone', 'bubble.pair_phone'], // nowhere: the key itself
    ['zh-Hant', 'bubble.idle_title', '等手機開始備份'],
  ])('%s %s -> %j', (locale, key, text) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(createUiI18n(locale, messages).global.t(key)).toBe(text)
    warn.mockRestore()
  })

  test('a placeholder without a value comes out empty', () => {
    expect(createUiI18n('en').global.t('bubble.done_count')).toBe(' item(s)')
  })
})

describe('language choice and the locale-changed event', () => {
  function recordShell() {
    const sent = []
    window.__shellMock = {
      postMessage(text) {
        sent.push(JSON.parse(text))
        return Promise.resolve('{"ok":true,"v":null}')
      },
    }
    return sent
  }

  test('following the system removes the stored choice and announces "system"', async () => {
    withLanguage('fr-FR')
    localStorage.setItem(OVERRIDE_KEY, 'ja')
    const i18n = createUiI18n('ja')
    const sent = recordShell()
    await setLocaleOverride(i18n, null)
    expect(localStorage.getItem(OVERRIDE_KEY)).toBeNull()
    expect(i18n.global.locale.value).toBe('fr')
    expect(sent).toEqual([{ k: 'emit', event: 'locale-changed', payload: { locale: 'system', effective: 'fr' } }])
  })

  test('a chosen code is stored, shown and announced; a failed announcement keeps it', async () => {
    const i18n = createUiI18n('en')
    window.__shellMock = { postMessage: () => Promise.resolve('{"ok":false,"e":"no shell"}') }
    await setLocaleOverride(i18n, 'ko')
    expect(localStorage.getItem(OVERRIDE_KEY)).toBe('ko')
    expect(i18n.global.locale.value).toBe('ko')
  })

  test.each([
    [{ locale: 'fr', effective: 'fr' }, 'fr', 'fr'],
    [{ locale: 'system', effective: 'de' }, 'fr', null], // "effective" is not read
    [{ effective: 'ja' }, 'fr', null],
    [{ locale: 'JA' }, 'fr', null],
    [null, 'fr', null],
  ])('received %j -> shows %s, stores %j', (payload, shown, stored) => {
    withLanguage('fr-FR')
    localStorage.setItem(OVERRIDE_KEY, 'ko')
    const i18n = createUiI18n('ko')
    applyLocaleEvent(i18n, payload)
    expect(i18n.global.locale.value).toBe(shown)
    expect(localStorage.getItem(OVERRIDE_KEY)).toBe(stored)
  })
})

describe('window routing', () => {
  test.each([
    ['#/dashboard', true],
    ['#/dashboard/pair', true],
    ['#/Dashboard', false],
    ['#/settings', false],
    ['', false],
  ])('fragment %j -> dashboard %s', (hash, dashboard) => {
    expect(isDashboardFragment(hash)).toBe(dashboard)
  })
})
