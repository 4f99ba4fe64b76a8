import { describe, expect, test, vi } from 'vitest'
import { formatReceivedTime, formatSize, progressWidth, statusText } from '../src/dashboard/format.js'
import { createThrottle } from '../src/dashboard/throttle.js'
import { createUiI18n } from '../src/i18n/locale.js'

const t = createUiI18n('en').global.t
const GB = 1073741824

describe('formatSize', () => {
  test.each([
    [0, '0 KB'],
    [511, '0 KB'],
    [512, '1 KB'],
    [1536, '2 KB'],
    [2560, '3 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [1310720, '1.3 MB'],
    [1073741823, '1024.0 MB'],
    [GB, '1.00 GB'],
    [1.125 * GB, '1.13 GB'],
    [1099511627776, '1024.00 GB'],
  ])('%s bytes -> %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('formatReceivedTime', () => {
  const now = new Date(2025, 2, 8, 12, 0, 0).getTime()
  const MIN = 60_000
  test.each([
    ['no time', 0, ''],
    ['30 s ago', now - 30_000, 'just now'],
    ['one minute in the future', now + MIN, 'just now'],
    ['59 min 59 s ago', now - 59 * MIN - 59_000, '59 min ago'],
    ['60 min ago', now - 60 * MIN, '1 h ago'],
    ['23 h 59 min ago', now - (23 * 60 + 59) * MIN, '23 h ago'],
    ['24 h ago', now - 24 * 60 * MIN, '2025-03-07 12:00'],
    ['a morning long ago', new Date(2025, 2, 7, 9, 5).getTime(), '2025-03-07 09:05'],
  ])('%s', (_, ms, text) => {
    expect(formatReceivedTime(ms, now, t)).toBe(text)
  })
})

describe('header', () => {
  test.each([
    [{ state: 'receiving', total: 7, done: 3 }, '42.9%', 'Receiving 3 / 7'],
    [{ state: 'receiving', total: 0, done: 0 }, '0.0%', 'Receiving 0 / 0'],
    [{ state: 'receiving', total: 2, done: 5 }, '100.0%', 'Receiving 5 / 2'],
    [{ state: 'done', total: 0, done: 0 }, '0.0%', 'Just finished 0 items'],
    [{ state: 'idle', total: 4, done: 4 }, '0.0%', 'Idle · ready to receive'],
  ])('%j', (status, width, text) => {
    expect(progressWidth(status)).toBe(width)
    expect(statusText(status, t)).toBe(text)
  })
})

describe('throttle', () => {
  test.each([
    ['one request', [0], 1],
    ['ten requests within 400 ms', [0, 40, 80, 120, 160, 200, 240, 280, 320, 360], 2],
    ['a burst, then a lone request after the windows closed', [0, 100, 1000], 3],
    ['requests in every window keep one run per window', [0, 100, 450, 900], 4],
    ['two requests far apart', [0, 1000], 2],
  ])('%s', (_, at, runs) => {
    vi.useFakeTimers()
    try {
      const job = vi.fn()
      const throttle = createThrottle(job, 400)
      throttle.request()
      expect(job).toHaveBeenCalledTimes(1) // the first request runs at once
      let clock = 0
      for (const when of at.slice(1)) {
        vi.advanceTimersByTime(when - clock)
        clock = when
        throttle.request()
      }
      vi.advanceTimersByTime(5000)
      expect(job).toHaveBeenCalledTimes(runs)
    } finally {
      vi.useRealTimers()
    }
  })

  test('a cancelled throttle runs nothing more', () => {
    vi.useFakeTimers()
    try {
      const job = vi.fn()
      const throttle = createThrottle(job, 400)
      throttle.request()
      throttle.request()
      throttle.cancel()
      vi.advanceTimersByTime(1000)
      expect(job).toHaveBeenCalledTimes(1)
    } finally {
      vi.useRealTimers()
    }
  })
})
