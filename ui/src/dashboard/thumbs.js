// The thumbnails of the recent list: requested once per asset id while the item stays in
// the list, and dropped when it leaves, so a dashboard that runs for months holds only the
// images it can show (each a data URL of tens of kilobytes).
import { shallowReactive } from 'vue'

/**
 * `fetch(assetId)` resolves to a data URL, or to null/empty when there is none.
 * `entries` maps asset id -> '' (requested, running or failed) or the data URL.
 */
export function createThumbStore(fetch) {
  const entries = shallowReactive(new Map())
  let current = new Set()

  /** Keeps only the entries of these items; called whenever the recent list is replaced. */
  function keepOnly(items) {
    current = new Set(items.map((item) => item?.assetId))
    for (const id of [...entries.keys()]) {
      if (!current.has(id)) entries.delete(id)
    }
  }

  /** Requests the thumbnail of one id, unless it was requested already while listed. */
  function load(assetId) {
    if (typeof assetId !== 'string' || entries.has(assetId)) return
    entries.set(assetId, '')
    Promise.resolve()
      .then(() => fetch(assetId))
      .then(
        (url) => {
          // An item that left the list while its request ran is not kept.
          if (typeof url === 'string' && url !== '' && current.has(assetId) && entries.has(assetId)) {
            entries.set(assetId, url)
          }
        },
        () => {},
      )
  }

  return { entries, keepOnly, load }
}
