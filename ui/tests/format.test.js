import { describe, expect, test } from 'vitest'
import {
  formatEta,
  formatLastSync,
  formatRateLine,
  formatSpeed,
  percentParts,
  progressOf,
} from '../src/bubble/format.js'
import { createUiI18n } from '../src/i18n/locale.js'

const t = createUiI18n('en').global.t

describe('formatSpeed', () => {
  test.each([
    [0, ''],
    [-5, ''],
    [1, '1 B/s'],
    [1023, '1023 B/s'],
    [1024, '1 KB/s'],
    [1535, '1 KB/s'],
    [1536, '2 KB/s'],
    [1048575, '1024 KB/s'],
    [1048576, '1.0 MB/s'],
    [1572864, '1.5 MB/s'],
  ])('%s B/s -> %j', (bps, text) => {
    expect(formatSpeed(bps)).toBe(text)
  })
})

describe('formatEta', () => {
  test.each([
    [null, ''],
    [undefined, ''],
    [0, ''],
    [-3, ''],
    [1, '1s'],
    [59, '59s'],
    [60, '1m'],
    [119, '1m'],
    [3599, '59m'],
    [3600, '1h0m'],
    [3659, '1h0m'],
    [7325, '2h2m'],
    [86400, '24h0m'],
  ])('%s s -> %j', (seconds, text) => {
    expect(formatEta(seconds)).toBe(text)
  })
})

describe('formatLastSync', () => {
  const now = 1_700_000_000_000
  const min = 60_000
  test.each([
    [null, 'Never synced'],
    [0, 'Never synced'],
    [now, 'Just now'],
    [now - 59_999, 'Just now'],
    [now + 5 * min, 'Just now'], // a clock behind the backend's
    [now - min, '1 min ago'],
    [now - 59 * min - 59_999, '59 min ago'],
    [now - 60 * min, '1 hour(s) ago'],
    [now - (24 * 60 - 1) * min, '23 hour(s) ago'],
    [now - 24 * 60 * min, '1 day(s) ago'],
    [now - 49 * 60 * min, '2 day(s) ago'],
  ])('lastSyncAt %s -> %j', (at, text) => {
    expect(formatLastSync(at, now, t)).toBe(text)
  })
})

describe('rate line', () => {
  test.each([
    [2048, null, '2 KB/s'],
    [0, 30, '30s left'],
    [1572864, 125, '1.5 MB/s · 2m left'],
    [0, null, ''],
  ])('speed %s, eta %s -> %j', (bps, eta, text) => {
    expect(formatRateLine(formatSpeed(bps), formatEta(eta), t)).toBe(text)
  })
})

describe('percent of files', () => {
  test.each([
    [0, 5, '0', '.00'],
    [0, 0, '0', '.00'],
    [2, 201, '1', '.00'],
    [29, 100, '29', '.00'],
    [1, 3, '33', '.33'],
    [2, 3, '66', '.67'],
    [1, 8, '12', '.50'], // 1250 hundredths exactly
    [1, 16, '6', '.25'], // 625 exactly
    [1, 32, '3', '.13'], // 312.5 rounds half up
    [9999, 10000, '99', '.99'],
    [99999, 100000, '99', '.99'],
    [5, 5, '100', ''],
    [7, 5, '100', ''],
  ])('%s of %s -> %s%s%%', (done, total, whole, fraction) => {
    expect(percentParts(done, total)).toEqual({ whole, fraction, sign: '%' })
  })

  test.each([
    [{ state: 'receiving', done: 1, total: 4 }, 0.25],
    [{ state: 'receiving', done: 3, total: 0 }, 0],
    [{ state: 'receiving', done: 9, total: 4 }, 1],
    [{ state: 'done', done: 4, total: 4 }, 0],
  ])('ring progress of %j is %s', (status, p) => {
    expect(progressOf(status)).toBe(p)
  })
})
