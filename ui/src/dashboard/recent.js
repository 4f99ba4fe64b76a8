// The recent list as the backend sends it: whether a reload brought anything new.

const FIELDS = ['assetId', 'name', 'clientName', 'size', 'receivedMs']

/** True when two recent lists hold the same items, field for field, in the same order. */
export function sameRecentItems(a, b) {
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false
  return a.every((item, i) => {
    const other = b[i]
    if (item === other) return true
    if (!item || !other || typeof item !== 'object' || typeof other !== 'object') return false
    return FIELDS.every((key) => item[key] === other[key])
  })
}
