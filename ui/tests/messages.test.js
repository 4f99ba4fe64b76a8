import { describe, expect, test, vi } from 'vitest'
import MESSAGES from '../src/i18n/messages/index.js'
import { UI_LOCALES, createUiI18n } from '../src/i18n/locale.js'

const en = MESSAGES.en
const placeholders = (text) => [...text.matchAll(/\{([a-z_]+)\}/g)].map((m) => m[1])
const keysOf = (table) => Object.entries(table).flatMap(([group, keys]) => Object.keys(keys).map((k) => `${group}.${k}`))
const textOf = (table, key) => key.split('.').reduce((node, part) => node?.[part], table)

describe.each(UI_LOCALES)('table %s', (code) => {
  const table = MESSAGES[code]

  test('has exactly the English groups and keys, in the same order', () => {
    expect(Object.keys(table)).toEqual(Object.keys(en))
    expect(keysOf(table)).toEqual(keysOf(en))
  })

  test('every text has the English placeholders in the same order', () => {
    for (const key of keysOf(en)) {
      expect(placeholders(textOf(table, key)), key).toEqual(placeholders(textOf(en, key)))
    }
  })

  test('every text comes out of the translator as written, placeholders filled', () => {
    // The library's development build hints at "HTML" in the folder-mode labels; the pages
    // show every text as element text, so the angle brackets are literal.
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { t } = createUiI18n(code).global
    for (const key of keysOf(en)) {
      const text = textOf(table, key)
      const values = Object.fromEntries(placeholders(text).map((name, i) => [name, `<v${i}>`]))
      const expected = text.replace(/\{([a-z_]+)\}/g, (_, name) => values[name])
      expect(t(key, values), key).toBe(expected)
    }
    warn.mockRestore()
  })
})

test('language names: simplified Chinese spells the traditional name its own way', () => {
  for (const code of UI_LOCALES) {
    expect(MESSAGES[code].settings2.language_zh).toBe('简体中文')
    expect(MESSAGES[code].settings2.language_en).toBe('English')
    expect(MESSAGES[code].settings2.language_zh_hant).toBe(code === 'zh' ? '繁体中文' : '繁體中文')
  }
})
