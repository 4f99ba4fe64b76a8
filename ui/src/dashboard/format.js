// Formatters of the dashboard: plain functions, the same in every language except where
// they pick a message.

// Rounds a non-negative quotient to `decimals` places, exact halves up (not to even),
// and writes it with exactly that many decimals. Works on the exact integer ratio so that
// binary floating point cannot turn 1.125 into 1.12.
function roundedRatio(numerator, denominator, decimals) {
  const scale = 10 ** decimals
  const scaled = Math.floor((2 * numerator * scale + denominator) / (2 * denominator))
  if (decimals === 0) return String(scaled)
  const whole = Math.floor(scaled / scale)
  return `${whole}.${String(scaled % scale).padStart(decimals, '0')}`
}

const GB = 1073741824
const MB = 1048576

/** A byte count as "3 KB", "1.3 MB" or "1.13 GB" (powers of 1024, halves rounded up). */
export function formatSize(bytes) {
  let b = Math.trunc(Number(bytes))
  if (!Number.isFinite(b) || b < 0) b = 0
  if (b >= GB) return roundedRatio(b, GB, 2) + ' GB'
  if (b >= MB) return roundedRatio(b, MB, 1) + ' MB'
  return roundedRatio(b, 1024, 0) + ' KB'
}

const pad2 = (n) => String(n).padStart(2, '0')

/** When an item arrived: "just now", minutes or hours ago, else the local date and time. */
export function formatReceivedTime(ms, now, t) {
  const time = Number(ms)
  if (!ms || !Number.isFinite(time)) return ''
  const minutes = Math.floor((now - time) / 60000)
  if (minutes < 1) return t('dash.just_now')
  if (minutes < 60) return t('dash.min_ago', { n: minutes })
  if (minutes < 1440) return t('dash.hour_ago', { n: Math.floor(minutes / 60) })
  const d = new Date(time)
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`
}

/** The header's status line for a progress record. */
export function statusText(status, t) {
  const state = status?.state
  if (state === 'receiving') return t('dash.receiving', { done: status.done ?? 0, total: status.total ?? 0 })
  if (state === 'done') return t('dash.just_done', { n: status.done ?? 0 })
  return t('dash.idle')
}

/** Width of the header's progress line: files done of the total, one decimal, "42.9%". */
export function progressWidth(status) {
  let fraction = 0
  const total = Number(status?.total) || 0
  if (status?.state === 'receiving' && total > 0) fraction = Math.min(1, (Number(status.done) || 0) / total)
  return (fraction * 100).toFixed(1) + '%'
}

/** True when a configuration names a storage folder (not blank once trimmed). */
export function hasStoragePath(config) {
  return typeof config?.storagePath === 'string' && config.storagePath.trim() !== ''
}
