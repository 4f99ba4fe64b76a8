// Interface language: the nine codes, the system language, the stored choice, and the
// "locale-changed" event that keeps both windows and the backend in one language.
import { createI18n } from 'vue-i18n'
import { emit, listen } from '../bridge.js'
import MESSAGES from './messages/index.js'

export const UI_LOCALES = ['zh', 'zh-Hant', 'en', 'ja', 'de', 'es', 'fr', 'ko', 'pt']
export const OVERRIDE_KEY = 'locale-override'
export const LOCALE_EVENT = 'locale-changed'

const PLAIN_CODES = ['en', 'ja', 'de', 'es', 'fr', 'ko', 'pt']

/** True for exactly one of the nine codes (case included). */
export function isUiLocale(value) {
  return typeof value === 'string' && UI_LOCALES.includes(value)
}

/** Maps a language tag (navigator.language by default) to one of the nine codes. */
export function detectSystemLocale(tag = globalThis.navigator?.language) {
  const lower = (typeof tag === 'string' ? tag : '').toLowerCase()
  if (!lower.startsWith('zh')) {
    const base = lower.split('-')[0]
    return PLAIN_CODES.includes(base) ? base : 'en'
  }
  if (lower.includes('hant') || /-(tw|hk|mo)(?![a-z0-9_])/.test(lower)) return 'zh-Hant'
  return 'zh'
}

function storage() {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

/** The stored choice when it is one of the nine codes, else null. Never changes storage. */
export function storedLocaleOverride() {
  try {
    const value = storage()?.getItem(OVERRIDE_KEY)
    return isUiLocale(value) ? value : null
  } catch {
    return null
  }
}

function writeOverride(code) {
  try {
    if (code === null) storage()?.removeItem(OVERRIDE_KEY)
    else storage()?.setItem(OVERRIDE_KEY, code)
  } catch {
    // Storage unavailable: the page still switches, only the choice is not kept.
  }
}

/** The language a page starts in: the stored choice, else the system language. */
export function initialLocale() {
  return storedLocaleOverride() ?? detectSystemLocale()
}

/** The page's one localisation instance (composition mode, English as the fallback). */
export function createUiI18n(locale, messages = MESSAGES) {
  return createI18n({
    legacy: false,
    locale,
    fallbackLocale: 'en',
    messages,
  })
}

/**
 * Applies the user's choice (a code, or null to follow the system language) and announces
 * it. Never fails: a failed announcement leaves the local change in place.
 */
export async function setLocaleOverride(i18n, choice) {
  if (choice === null || choice === undefined) {
    writeOverride(null)
    i18n.global.locale.value = detectSystemLocale()
  } else {
    writeOverride(choice)
    i18n.global.locale.value = choice
  }
  try {
    await emit(LOCALE_EVENT, { locale: choice ?? 'system', effective: i18n.global.locale.value })
  } catch {
    // The other window and the backend catch up with the next announcement.
  }
}

/** Applies a received "locale-changed" payload; only "locale" is read. */
export function applyLocaleEvent(i18n, payload) {
  const locale = payload && typeof payload === 'object' ? payload.locale : undefined
  if (isUiLocale(locale)) {
    i18n.global.locale.value = locale
    writeOverride(locale)
  } else {
    writeOverride(null)
    i18n.global.locale.value = detectSystemLocale()
  }
}

/** Follows the choices of every page. Resolves to a detach function (a no-op when listening failed). */
export async function listenLocaleChanges(i18n) {
  try {
    return await listen(LOCALE_EVENT, (payload) => applyLocaleEvent(i18n, payload))
  } catch {
    return () => {}
  }
}

/** Announces the current choice, as every page does once when it starts. */
export function announceLocale(i18n) {
  return emit(LOCALE_EVENT, {
    locale: storedLocaleOverride() ?? 'system',
    effective: i18n.global.locale.value,
  }).catch(() => {})
}
