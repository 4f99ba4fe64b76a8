// Browser tests of the built page: Debian's Chromium drives dist/ served on 127.0.0.1,
// with a fake shell and backend in place of the native program.
// Run after `npm run build`; screenshots land in test-results/.
import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import MESSAGES from '../src/i18n/messages/index.js'
import { serveDist } from './server.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const DIST = join(HERE, '..', 'dist')
const RESULTS = join(HERE, '..', 'test-results')
const MOCK_SCRIPT = readFileSync(join(HERE, 'shell-mock.js'), 'utf8')
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium'
const LAUNCH_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
]

const TOKEN = 'tok-5e1f-PAIRING-SECRET'
const MINUTE = 60_000

// ---------------------------------------------------------------- fake backend

function bubbleStatus(fields = {}) {
  return {
    state: 'idle',
    total: 0,
    done: 0,
    currentFile: null,
    deviceName: null,
    speedBps: 0,
    etaSeconds: null,
    sessionTotalBytes: 0,
    sessionBytesSent: 0,
    lastSyncAt: null,
    ...fields,
  }
}

function appConfig(fields = {}) {
  return {
    serverPort: 8765,
    storagePath: '/home/me/Pictures/Orvanto',
    deviceName: 'Studio PC',
    autoDeviceName: 'studio',
    folderMode: 'album',
    autoStart: false,
    deviceId: 'c0ffee00-1111-2222-3333-444455556666',
    authToken: TOKEN,
    storageBookmark: null,
    ...fields,
  }
}

// Answers the page's commands and keeps a log of everything each page sent.
class FakeBackend {
  constructor({ snapshot = bubbleStatus(), config = appConfig() } = {}) {
    this.snapshot = snapshot
    this.config = config
    this.log = []
  }

  handle(page, text) {
    const message = JSON.parse(text)
    this.log.push({ page, ...message })
    if (message.k !== 'invoke') return JSON.stringify({ ok: true, v: null })
    switch (message.cmd) {
      case 'bubble_snapshot':
        return JSON.stringify({ ok: true, v: this.snapshot })
      case 'get_config':
        return JSON.stringify({ ok: true, v: this.config })
      default:
        return JSON.stringify({ ok: true, v: null })
    }
  }

  sent(page, filter) {
    return this.log.filter((m) => m.page === page && Object.entries(filter).every(([k, v]) => m[k] === v))
  }
}

// ---------------------------------------------------------------- harness

let browser
let site
const consoleTexts = []

async function newContext({ locale = 'en-US', backend = new FakeBackend(), shell = true } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 354, height: 354 } })
  if (shell) {
    await context.exposeBinding('__orvantoBackend', ({ page }, text) => backend.handle(page, text))
    await context.addInitScript(MOCK_SCRIPT)
  }
  context.on('console', (msg) => consoleTexts.push(msg.text()))
  context.on('weberror', (err) => consoleTexts.push(String(err.error())))
  return { context, backend }
}

async function waitFor(check, what, limitMs = 10_000) {
  const until = Date.now() + limitMs
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > until) throw new Error(`gave up waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 25))
  }
}

// The bubble's last mount step is listening to "config-updated".
async function openBubble(context, backend, fragment = '') {
  const page = await context.newPage()
  await page.goto(`${site.url}/index.html${fragment}`)
  await waitFor(() => backend.sent(page, { k: 'listen', event: 'config-updated' }).length, 'the bubble to finish mounting')
  return page
}

function sendStatus(page, status) {
  return page.evaluate(
    (detail) => window.dispatchEvent(new CustomEvent('shell-event', { detail })),
    JSON.stringify({ event: 'bubble-status', payload: status }),
  )
}

const text = (page, selector) => page.locator(selector).innerText()

function msg(code, key, values = {}) {
  const [group, name] = key.split('.')
  return MESSAGES[code][group][name].replace(/\{(\w+)\}/g, (_, v) => String(values[v]))
}

function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`)
  }
}

const tests = []
const test = (name, fn) => tests.push({ name, fn })

// ---------------------------------------------------------------- tests

const LANGUAGES = [
  ['zh', 'zh-CN'],
  ['zh-Hant', 'zh-TW'],
  ['en', 'en-US'],
  ['ja', 'ja-JP'],
  ['de', 'de-DE'],
  ['es', 'es-ES'],
  ['fr', 'fr-FR'],
  ['ko', 'ko-KR'],
  ['pt', 'pt-BR'],
]

for (const [code, tag] of LANGUAGES) {
  test(`bubble idle, receiving and done in ${code} (system language ${tag})`, async () => {
    const backend = new FakeBackend({ snapshot: bubbleStatus({ lastSyncAt: Date.now() - 5 * MINUTE - 10_000 }) })
    const { context } = await newContext({ locale: tag, backend })
    try {
      const page = await openBubble(context, backend)
      expectEqual(
        backend.sent(page, { k: 'emit', event: 'locale-changed' }).map((m) => m.payload),
        [{ locale: 'system', effective: code }],
        'start-up announcement',
      )
      const shot = (state) => page.screenshot({ path: join(RESULTS, `bubble-${code}-${state}.png`), omitBackground: true })

      expectEqual(await text(page, '.line-device'), '💻 Studio PC', 'device line')
      expectEqual(await text(page, '.idle-title'), msg(code, 'bubble.idle_title'), 'idle title')
      expectEqual(await text(page, '.idle-sub'), msg(code, 'bubble.last_m', { n: 5 }), 'last sync')
      expectEqual(await text(page, '.qr-btn'), msg(code, 'bubble.pair_phone'), 'pair button')
      await shot('idle')

      await sendStatus(page, bubbleStatus({ state: 'receiving', total: 3, done: 1, speedBps: 1572864, etaSeconds: 125 }))
      await page.locator('.pct-row').waitFor()
      expectEqual(
        [await text(page, '.pct-int'), await text(page, '.pct-frac'), await text(page, '.pct-sym')],
        ['33', '.33', '%'],
        'percentage',
      )
      expectEqual(await text(page, '.pct-sub:not(.small)'), '1 / 3', 'count')
      expectEqual(await text(page, '.pct-sub.small'), msg(code, 'bubble.eta_with_speed', { speed: '1.5 MB/s', eta: '2m' }), 'rate line')
      await page.waitForTimeout(500) // let the arc's transition settle for the picture
      await shot('receiving')

      await sendStatus(page, bubbleStatus({ state: 'done', total: 3, done: 3, lastSyncAt: Date.now() }))
      await page.locator('.done-title').waitFor()
      expectEqual(await text(page, '.done-title'), msg(code, 'bubble.done_title'), 'done title')
      expectEqual(await text(page, '.done-sub'), msg(code, 'bubble.done_count', { n: 3 }), 'done line')
      await page.waitForTimeout(600) // the tick's pop-in
      await shot('done')
    } finally {
      await context.close()
    }
  })
}

const FOLDER_CASES = [
  ['a transfer that brought files opens the folder once', bubbleStatus(), [
    bubbleStatus({ state: 'receiving', total: 3, done: 0 }),
    bubbleStatus({ state: 'receiving', total: 3, done: 2 }),
    bubbleStatus({ state: 'done', total: 3, done: 3 }),
    bubbleStatus({ state: 'done', total: 3, done: 3 }),
    bubbleStatus({ state: 'idle' }),
  ], 1, 'bubble.done_count'],
  ['a transfer that brought nothing opens no folder', bubbleStatus(), [
    bubbleStatus({ state: 'done', total: 0, done: 0 }),
  ], 0, 'bubble.done_no_new'],
  ['a page that starts in done opens no folder', bubbleStatus({ state: 'done', total: 2, done: 2 }), [
    bubbleStatus({ state: 'done', total: 2, done: 2 }),
  ], 0, 'bubble.done_count'],
  ['two transfers with files open it twice', bubbleStatus(), [
    bubbleStatus({ state: 'done', total: 1, done: 1 }),
    bubbleStatus({ state: 'idle' }),
    bubbleStatus({ state: 'receiving', total: 2, done: 0 }),
    bubbleStatus({ state: 'done', total: 2, done: 2 }),
  ], 2, 'bubble.done_count'],
]

for (const [name, snapshot, events, opens, doneKey] of FOLDER_CASES) {
  test(name, async () => {
    const backend = new FakeBackend({ snapshot })
    const { context } = await newContext({ backend })
    try {
      const page = await openBubble(context, backend)
      let sawDone = false
      for (const status of events) {
        await sendStatus(page, status)
        if (status.state === 'done' && !sawDone) {
          sawDone = true
          await page.locator('.done-sub').waitFor()
          expectEqual(await text(page, '.done-sub'), msg('en', doneKey, { n: status.done }), 'done line')
        }
      }
      // Commands reach the backend in the order they are sent: once the menu request
      // has arrived, any folder request before it has too.
      await page.locator('.bubble').click({ button: 'right' })
      await waitFor(() => backend.sent(page, { cmd: 'show_context_menu' }).length, 'the menu request')
      expectEqual(backend.sent(page, { cmd: 'open_storage_folder' }).length, opens, 'open_storage_folder requests')
    } finally {
      await context.close()
    }
  })
}

test('pointer: the disc moves the window and opens the menu; the pair button opens pairing', async () => {
  const { context, backend } = await newContext()
  try {
    const page = await openBubble(context, backend)
    const box = await page.locator('.bubble').boundingBox()
    // A press near the rim (over the ring and the text layer) reaches the drag region.
    await page.mouse.move(box.x + 40, box.y + box.height / 2)
    await page.mouse.down()
    await page.mouse.up()
    await page.locator('.qr-btn').click()
    await page.locator('.qr-btn').click({ button: 'right' })
    await waitFor(() => backend.sent(page, { cmd: 'show_context_menu' }).length, 'the menu request')
    const requests = backend.log
      .filter((m) => m.page === page && (m.k === 'win' || (m.k === 'invoke' && !['bubble_snapshot', 'get_config'].includes(m.cmd))))
      .map(({ k, op, cmd, args }) => (k === 'win' ? { k, op } : { k, cmd, args }))
    expectEqual(requests, [
      { k: 'win', op: 'start_dragging' },
      { k: 'invoke', cmd: 'show_dashboard_window', args: { nav: 'pair' } },
      { k: 'invoke', cmd: 'show_context_menu', args: {} },
    ], 'requests in order')
  } finally {
    await context.close()
  }
})

test('a language change in one window reaches the other window and the backend', async () => {
  const { context, backend } = await newContext({ locale: 'en-US' })
  try {
    const bubble = await openBubble(context, backend)
    const dashboard = await context.newPage()
    await dashboard.goto(`${site.url}/index.html#/dashboard`)
    await waitFor(() => backend.sent(dashboard, { k: 'emit', event: 'locale-changed' }).length, 'the dashboard to start')
    expectEqual(await dashboard.evaluate(() => document.body.getAttribute('data-window')), 'dashboard', 'dashboard marker')
    expectEqual(await bubble.evaluate(() => document.body.getAttribute('data-window')), null, 'bubble marker')
    expectEqual(await text(bubble, '.idle-title'), msg('en', 'bubble.idle_title'), 'bubble before')

    // The dashboard picks German: its next start announces the stored choice.
    await dashboard.evaluate(() => localStorage.setItem('locale-override', 'de'))
    await dashboard.reload()
    await waitFor(async () => (await text(bubble, '.idle-title')) === msg('de', 'bubble.idle_title'), 'the bubble to switch to German')
    expectEqual(await bubble.evaluate(() => localStorage.getItem('locale-override')), 'de', 'stored choice')
    expectEqual(backend.sent(dashboard, { k: 'emit', event: 'locale-changed' }).map((m) => m.payload), [
      { locale: 'system', effective: 'en' },
      { locale: 'de', effective: 'de' },
    ], "the backend's emit log")

    // A value that is no language is announced as "system": everyone follows the system again.
    await dashboard.evaluate(() => localStorage.setItem('locale-override', 'DE'))
    await dashboard.reload()
    await waitFor(async () => (await text(bubble, '.idle-title')) === msg('en', 'bubble.idle_title'), 'the bubble to follow the system')
    expectEqual(await bubble.evaluate(() => localStorage.getItem('locale-override')), null, 'invalid choice removed')
    expectEqual(backend.sent(dashboard, { k: 'emit', event: 'locale-changed' }).at(-1).payload, { locale: 'system', effective: 'en' }, 'last announcement')
  } finally {
    await context.close()
  }
})

test('names from the backend are shown as text, never as markup', async () => {
  const name = '<img src=x onerror="window.__owned=1"><b>Evil</b> & PC'
  const backend = new FakeBackend({ config: appConfig({ deviceName: name }) })
  const { context } = await newContext({ backend })
  try {
    const page = await openBubble(context, backend)
    expectEqual(await text(page, '.line-device'), `💻 ${name}`, 'device line')
    expectEqual(await page.locator('.line-device *').count(), 0, 'elements inside the device line')
    expectEqual(await page.evaluate(() => window.__owned ?? null), null, 'script from the name')
  } finally {
    await context.close()
  }
})

test('without a shell the bubble shows its failure state', async () => {
  const { context } = await newContext({ shell: false })
  try {
    const page = await context.newPage()
    await page.goto(`${site.url}/index.html`)
    await page.locator('.idle-sub').waitFor()
    expectEqual(await text(page, '.idle-title'), msg('en', 'bubble.idle_title'), 'idle title')
    expectEqual(await text(page, '.idle-sub'), msg('en', 'bubble.last_never'), 'last sync')
    expectEqual(await page.locator('.line-device').count(), 0, 'device line')
  } finally {
    await context.close()
  }
})

// Runs last: everything the pages wrote to the console during the run.
test('no page wrote the pairing token or a page error to the console', async () => {
  const leaks = consoleTexts.filter((t) => t.includes(TOKEN) || t.includes('Studio PC'))
  expectEqual(leaks, [], 'console lines carrying backend data')
  const errors = consoleTexts.filter((t) => /error/i.test(t))
  expectEqual(errors, [], 'console errors')
})

// ---------------------------------------------------------------- runner

async function main() {
  if (!existsSync(join(DIST, 'index.html'))) {
    console.error('dist/index.html is missing: run `npm run build` first')
    console.log('0 passed, 1 failed')
    process.exit(1)
  }
  mkdirSync(RESULTS, { recursive: true })
  site = await serveDist(DIST)
  browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS })
  let passed = 0
  let failed = 0
  try {
    for (const { name, fn } of tests) {
      try {
        await fn()
        passed += 1
        console.log(`  ok    ${name}`)
      } catch (err) {
        failed += 1
        console.log(`  FAIL  ${name}\n        ${String(err?.stack ?? err).split('\n').join('\n        ')}`)
      }
    }
  } finally {
    await browser.close()
    await site.close()
  }
  console.log(`\nbrowser tests: ${passed} passed, ${failed} failed`)
  process.exit(failed ? 1 : 0)
}

main().catch((err) => {
  console.error(err)
  console.log('browser tests: 0 passed, 1 failed')
  process.exit(1)
})
