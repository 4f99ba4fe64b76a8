// Memory of the dashboard's web process over a long run: 200 reloads of the recent list, each
// bringing 100 new items whose thumbnails are all drawn, against the figure after the first 10.
// The page runs in Debian's Chromium against the built UI (ui/dist) with the test shell; run
// `npm run build` in ui/ first, inside a private network namespace:
//   unshare -rn sh -c 'ip link set lo up && exec node bench/ui/memory.mjs'
import { readFileSync, readdirSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { serveDist } from '../../ui/e2e/server.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const UI = join(HERE, '..', '..', 'ui')
const { chromium } = createRequire(join(UI, 'package.json'))('playwright-core')
const PHOTO = readFileSync(join(HERE, '..', '..', 'tests', 'assets', 'images', 'photo_400x300.jpg'))

const RELOADS = Number(process.env.RELOADS || 200)
const ITEMS = 100
const PAD = 24 * 1024 // bytes of comment per thumbnail, so each one is a distinct data URL of tens of KB

// Resident memory of the renderer processes under this node process (Chromium's web processes).
function rendererRssKb() {
  const parent = new Map()
  const renderers = []
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
      parent.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) renderers.push(pid)
    } catch {
      // The process ended meanwhile.
    }
  }
  const mine = (pid) => {
    for (let p = pid; p && p !== '1' && p !== '0'; p = parent.get(p)) if (p === String(process.pid)) return true
    return false
  }
  let biggest = 0
  for (const pid of renderers.filter(mine)) {
    const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0)
    biggest = Math.max(biggest, rss)
  }
  return biggest
}

async function main() {
  const site = await serveDist(process.env.UI_DIST || join(UI, 'dist'))
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', '--js-flags=--expose-gc'],
  })
  // The list view in a window tall enough that every one of the 100 rows is drawn with its thumbnail.
  const context = await browser.newContext({ viewport: { width: 900, height: 5200 } })
  await context.addInitScript((options) => (window.__benchOptions = options), { photoBase64: PHOTO.toString('base64'), items: ITEMS, pad: PAD })
  await context.addInitScript({ path: join(HERE, 'page_backend.js') })
  const page = await context.newPage()
  const cdp = await context.newCDPSession(page)
  await cdp.send('HeapProfiler.enable')
  await page.goto(`${site.url}/index.html#/dashboard`)

  const drawn = (prefix) =>
    page.waitForFunction(
      ([p, n]) => document.querySelectorAll('.rl-thumb img').length === n && document.querySelector('.rl-name')?.textContent.startsWith(p),
      [`IMG_${prefix}_`, ITEMS],
      { timeout: 30_000, polling: 50 },
    )
  const measure = async () => {
    await cdp.send('HeapProfiler.collectGarbage')
    await page.waitForTimeout(300)
    await cdp.send('HeapProfiler.collectGarbage')
    const { usedSize } = await cdp.send('Runtime.getHeapUsage')
    const { nodes } = await cdp.send('Memory.getDOMCounters')
    const rssKb = rendererRssKb()
    // What the web process gives back when the system asks: caches, not live data.
    await cdp.send('Memory.simulatePressureNotification', { level: 'critical' })
    await page.waitForTimeout(500)
    return { heapKb: Math.round(usedSize / 1024), nodes, rssKb, afterPressureKb: rendererRssKb() }
  }

  await drawn(0)
  const rows = []
  const started = Date.now()
  for (let reload = 1; reload <= RELOADS; reload++) {
    await page.evaluate((b) => {
      window.__bench.batch = b
      window.dispatchEvent(new CustomEvent('shell-event', { detail: '{"event":"dashboard-refresh","payload":null}' }))
    }, reload)
    await drawn(reload)
    if (reload === 10 || reload % 50 === 0 || reload === RELOADS) {
      const m = await measure()
      rows.push({ reload, ...m })
      console.log(`after ${String(reload).padStart(3)} reloads: JS heap ${m.heapKb} KB, DOM nodes ${m.nodes}, renderer RSS ${m.rssKb} KB, ${m.afterPressureKb} KB after a memory-pressure signal`)
    }
  }
  const base = rows[0]
  const last = rows.at(-1)
  const urlKb = Math.round((((PHOTO.length + PAD + 4) * 4) / 3 + 23) / 1024)
  const asked = await page.evaluate(() => window.__bench.asked())
  console.log(`thumbnails asked for: ${asked}, each a data URL of ${urlKb} KB; ${((Date.now() - started) / 1000).toFixed(1)} s`)
  console.log(`growth from reload 10 to ${last.reload}: JS heap ${(((last.heapKb - base.heapKb) / base.heapKb) * 100).toFixed(1)} %, renderer RSS ${(((last.rssKb - base.rssKb) / base.rssKb) * 100).toFixed(1)} % (goal: within 10 %)`)
  await browser.close()
  await site.close()
}

main().catch((err) => {
  console.error(err)
  process.exit(1)
})
