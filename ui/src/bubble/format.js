// Formatters of the progress bubble: plain functions, the same in every language except
// where they pick a message.

/** Circumference of the ring (radius 96) in viewBox units. */
export const RING_LENGTH = 2 * Math.PI * 96

/** Share of files received, 0..1; 0 outside "receiving" or without a total. */
export function progressOf(status) {
  if (!status || status.state !== 'receiving') return 0
  const total = Number(status.total) || 0
  if (total <= 0) return 0
  return Math.min(1, (Number(status.done) || 0) / total)
}

/**
 * Whole part, fraction and sign of the percentage of files received. The fraction is
 * always shown below 100 (also ".00"); 100 appears only when every file is done.
 */
export function percentParts(done, total) {
  done = Math.max(0, Math.trunc(Number(done) || 0))
  total = Math.max(0, Math.trunc(Number(total) || 0))
  if (total > 0 && done >= total) return { whole: '100', fraction: '', sign: '%' }
  // Hundredths of a percent, rounded half up in whole numbers, at most 99.99.
  const h = total === 0 ? 0 : Math.min(9999, Math.floor((20000 * done + total) / (2 * total)))
  return {
    whole: String(Math.floor(h / 100)),
    fraction: '.' + String(h % 100).padStart(2, '0'),
    sign: '%',
  }
}

/** Transfer rate as "1023 B/s", "2 KB/s" or "1.5 MB/s"; empty when nothing moves. */
export function formatSpeed(speedBps) {
  const v = Number(speedBps)
  if (!Number.isFinite(v) || v <= 0) return ''
  if (v >= 1048576) return (v / 1048576).toFixed(1) + ' MB/s'
  if (v >= 1024) return Math.round(v / 1024) + ' KB/s'
  return Math.round(v) + ' B/s'
}

/** Remaining time as "59s", "59m" or "2h2m"; empty when unknown. */
export function formatEta(etaSeconds) {
  if (etaSeconds === null || etaSeconds === undefined) return ''
  const s = Math.floor(Number(etaSeconds))
  if (!Number.isFinite(s) || s <= 0) return ''
  if (s < 60) return s + 's'
  const m = Math.floor(s / 60)
  if (m < 60) return m + 'm'
  return Math.floor(m / 60) + 'h' + (m % 60) + 'm'
}

/** The small line under the count: speed and remaining time, either alone, or nothing. */
export function formatRateLine(speedText, etaText, t) {
  if (speedText && etaText) return t('bubble.eta_with_speed', { speed: speedText, eta: etaText })
  if (speedText) return speedText
  if (etaText) return t('bubble.eta_remaining', { eta: etaText })
  return ''
}

/** How long ago the last transfer ended, measured against the page's own clock. */
export function formatLastSync(lastSyncAt, now, t) {
  if (!lastSyncAt) return t('bubble.last_never')
  const d = now - lastSyncAt
  if (d < 60000) return t('bubble.last_just')
  const m = Math.floor(d / 60000)
  if (m < 60) return t('bubble.last_m', { n: m })
  const h = Math.floor(m / 60)
  if (h < 24) return t('bubble.last_h', { n: h })
  return t('bubble.last_d', { n: Math.floor(h / 24) })
}
