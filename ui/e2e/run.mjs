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

// Answers the page's commands and keeps a log of everything each page sent. `replies` maps a
// command to its value, to a function of (args, page) giving the value, to fail(text) for a
// rejection, or to a promise of either.
class FakeBackend {
  constructor({ snapshot = bubbleStatus(), config = appConfig(), replies = {} } = {}) {
    this.snapshot = snapshot
    this.config = config
    this.replies = replies
    this.log = []
  }

  async handle(page, text) {
    const message = JSON.parse(text)
    this.log.push({ page, ...message })
    if (message.k !== 'invoke') return JSON.stringify({ ok: true, v: null })
    let reply
    if (message.cmd in this.replies) {
      reply = this.replies[message.cmd]
      if (typeof reply === 'function') reply = reply(message.args, page)
      reply = await reply
    } else if (message.cmd === 'bubble_snapshot') {
      reply = this.snapshot
    } else if (message.cmd === 'get_config') {
      reply = this.config
    }
    if (reply instanceof Failure) return JSON.stringify({ ok: false, e: reply.text })
    return JSON.stringify({ ok: true, v: reply ?? null })
  }

  sent(page, filter) {
    return this.log.filter((m) => m.page === page && Object.entries(filter).every(([k, v]) => m[k] === v))
  }
}

class Failure {
  constructor(text) {
    this.text = text
  }
}
const fail = (text) => new Failure(text)

// ---------------------------------------------------------------- harness

let browser
let site
const consoleTexts = []

async function newContext({
  locale = 'en-US',
  backend = new FakeBackend(),
  shell = true,
  viewport = { width: 354, height: 354 },
  colorScheme = 'light',
} = {}) {
  const context = await browser.newContext({ locale, viewport, colorScheme })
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

// ---------------------------------------------------------------- dashboard

const DASH_VIEWPORT = { width: 900, height: 620 }
const QR_SVG =
  '<?xml version="1.0" encoding="UTF-8"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="232" height="232" viewBox="0 0 232 232">' +
  '<rect width="232" height="232" fill="#fff"/><path fill="#000" d="M32 32h56v56h-56zM144 32h56v56h-56zM32 144h56v56h-56zM104 104h24v24h-24zM144 144h16v16h-16zM176 176h24v24h-24z"/></svg>'

function thumbUrl(i) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="hsl(${(i * 47) % 360},55%,60%)"/><circle cx="32" cy="26" r="12" fill="#fff8"/></svg>`
  return 'data:image/svg+xml;base64,' + Buffer.from(svg).toString('base64')
}

function recentItems(count, prefix = 'a', now = Date.now()) {
  return Array.from({ length: count }, (_, i) => ({
    assetId: `${prefix}${i}`,
    name: `IMG_${2000 + i}.JPG`,
    clientName: i % 3 === 0 ? 'Pixel 8' : 'iPhone 15',
    size: 1048576 * (i + 1) + 512 * i,
    receivedMs: now - i * 7 * MINUTE - 30_000,
  }))
}

// A backend with a stored library: `state` can be changed while a page runs.
function dashboardBackend({ files = 12, config = appConfig(), replies = {} } = {}) {
  const state = { stats: { totalFiles: files ? 128 : 0, totalSize: 3.5 * 1073741824 }, recent: recentItems(files), qr: { svg: QR_SVG, payload: '{}' } }
  const backend = new FakeBackend({
    config,
    replies: {
      get_storage_stats: () => state.stats,
      get_local_info: () => ({ port: 8765, ips: ['192.168.1.20', '10.0.0.4'], hostname: 'studio', wifiSSID: null, ipEntries: [] }),
      get_pairing_qr: () => state.qr,
      recent_received: () => state.recent,
      thumb_data_url: ({ assetId }) => (state.noThumb?.has(assetId) ? null : thumbUrl(Number(assetId.replace(/\D/g, '')) || 0)),
      random_device_name: 'Crisp Mango 🥭',
      system_device_name: 'studio',
      select_storage_folder: '/home/me/Backups',
      rebuild_index: 42,
      ...replies,
    },
  })
  backend.state = state
  return backend
}

async function openDashboard(context, backend) {
  const page = await context.newPage()
  await page.goto(`${site.url}/index.html#/dashboard`)
  await waitFor(() => backend.sent(page, { k: 'listen', event: 'bubble-status' }).length, 'the dashboard to finish mounting')
  return page
}

function shellEventTo(page, event, payload) {
  return page.evaluate(
    (detail) => window.dispatchEvent(new CustomEvent('shell-event', { detail })),
    JSON.stringify({ event, payload }),
  )
}

const count = (page, selector) => page.locator(selector).count()
const nav = (page, i) => page.locator('nav.side button').nth(i).click()
const settle = (page, ms = 300) => page.waitForTimeout(ms)

// A promise the test settles: to hold a command's reply back.
function deferred() {
  let resolve
  const promise = new Promise((r) => (resolve = r))
  return { promise, resolve }
}

for (const [code, tag] of LANGUAGES) {
  for (const scheme of ['light', 'dark']) {
    test(`dashboard pages in ${code}, ${scheme} scheme`, async () => {
      const backend = dashboardBackend({ files: 0 })
      const { context } = await newContext({ locale: tag, backend, viewport: DASH_VIEWPORT, colorScheme: scheme })
      try {
        const page = await openDashboard(context, backend)
        const shot = (state) => page.screenshot({ path: join(RESULTS, `dashboard-${code}-${scheme}-${state}.png`) })

        expectEqual(await text(page, '.status'), msg(code, 'dash.idle'), 'status')
        expectEqual(await text(page, '.me'), '💻 Studio PC · 192.168.1.20', 'name block')
        expectEqual(await text(page, '.pair h2'), msg(code, 'dash.first_title'), 'first-run heading')
        expectEqual(await page.locator('.steps li').allInnerTexts(), [
          msg(code, 'settings2.step_same_wifi'),
          msg(code, 'settings2.step_open_app'),
          msg(code, 'settings2.step_auto_or_scan'),
          msg(code, 'settings2.step_tap_sync'),
        ], 'steps')
        expectEqual(await count(page, '.pair .qr svg'), 1, 'QR code on the first run')
        await shot('first-run')

        // Files arrive: the totals and the recent grid; a transfer runs.
        backend.state.stats = { totalFiles: 128, totalSize: 3.5 * 1073741824 }
        backend.state.recent = recentItems(12)
        await shellEventTo(page, 'dashboard-refresh', null)
        await waitFor(async () => (await count(page, '.grid .cell img')) >= 6, 'thumbnails in the grid')
        await shellEventTo(page, 'bubble-status', bubbleStatus({ state: 'receiving', total: 7, done: 3 }))
        await page.locator('.topbar-fill').waitFor()
        expectEqual(await text(page, '.status'), msg(code, 'dash.receiving', { done: 3, total: 7 }), 'receiving status')
        expectEqual(await page.locator('.topbar-fill').getAttribute('style'), 'width: 42.9%;', 'progress width')
        expectEqual(
          await text(page, '.statline'),
          // The separators carry their spacing as margins.
          `128 ${msg(code, 'dash.card_items')} ·3.50 GB ${msg(code, 'dash.card_size')} ·${msg(code, 'settings2.open')}`,
          'statistics line',
        )
        await settle(page, 400)
        await shot('recent-grid')

        await page.locator('.seg button').nth(1).click()
        await page.locator('.rlist tr').first().waitFor()
        expectEqual(await page.locator('.rlist tr').first().locator('td').allInnerTexts(), [
          '', 'IMG_2000.JPG', 'Pixel 8', '1.0 MB', msg(code, 'dash.just_now'),
        ], 'first list row')
        await shot('recent-list')

        await nav(page, 1)
        await page.locator('.pair-title').waitFor()
        expectEqual(await text(page, '.todo'), msg(code, 'dash.pair_multi_hint'), 'pairing hint')
        expectEqual(await count(page, '.qr svg'), 1, 'QR code on the pairing page')
        await shot('pair-qr')

        backend.state.qr = fail('I/O error: network interfaces unavailable')
        await shellEventTo(page, 'dashboard-refresh', null)
        await page.locator('.qr-fail').waitFor()
        expectEqual(await text(page, '.qr-fail-msg'), 'I/O error: network interfaces unavailable', 'retry tile text')
        await shot('pair-retry')

        // Settings: before get_config answers, then after.
        const held = deferred()
        backend.replies.get_config = () => held.promise
        await nav(page, 2)
        await page.locator('.settings-root').waitFor()
        expectEqual(await text(page, '.path-display'), msg(code, 'settings2.storage_unset'), 'path before load')
        await shot('settings-loading')
        held.resolve(appConfig())
        await waitFor(async () => (await text(page, '.path-display')) === '/home/me/Pictures/Orvanto', 'the configuration')
        expectEqual(await text(page, '.label >> nth=0'), msg(code, 'settings2.language'), 'first label')
        expectEqual(await text(page, '.btn-primary'), msg(code, 'settings2.rebuild_index'), 'rebuild button')
        await shot('settings')
      } finally {
        await context.close()
      }
    })
  }
}

// Every toast of the settings page, in every language.
for (const [code, tag] of LANGUAGES) {
  test(`settings toasts in ${code}`, async () => {
    const backend = dashboardBackend()
    const { context } = await newContext({ locale: tag, backend, viewport: DASH_VIEWPORT })
    try {
      const page = await openDashboard(context, backend)
      const R = backend.replies
      const err = 'I/O error: permission denied'
      await nav(page, 2)
      await waitFor(async () => (await text(page, '.path-display')) !== msg(code, 'settings2.storage_unset'), 'the configuration')
      const name = page.locator('input.text-input')
      const cases = [
        ['saved', () => (name.focus(), name.blur()), 'settings2.toast_saved', {}, 'success'],
        ['save-failed', () => ((R.update_config = fail(err)), name.focus(), name.blur()), 'settings2.toast_save_failed', { err }, 'error'],
        ['choose-failed', () => ((R.select_storage_folder = fail('Dialog channel closed before completing')), page.locator('.btn-group .btn').first().click()),
          'settings2.toast_choose_failed', { err: 'Dialog channel closed before completing' }, 'error'],
        ['open-failed', () => ((R.open_storage_folder = fail('Storage path does not exist: /x')), page.locator('.btn-group .btn').nth(1).click()),
          'settings2.toast_open_failed', { err: 'Storage path does not exist: /x' }, 'error'],
        ['name-failed', () => ((R.random_device_name = fail(err)), page.locator('.icon-btn').first().click()), 'settings2.toast_name_gen_failed', { err }, 'error'],
        ['autostart-on', () => page.locator('.toggle').click(), 'settings2.toast_autostart_on', {}, 'success'],
        ['autostart-off', () => page.locator('.toggle').click(), 'settings2.toast_autostart_off', {}, 'success'],
        ['autostart-failed', () => ((R.set_auto_start = fail('Auto-start error: denied')), page.locator('.toggle').click()),
          'settings2.toast_autostart_failed', { err: 'Auto-start error: denied' }, 'error'],
        ['rebuild-done', () => page.locator('.btn-primary').click(), 'settings2.rebuild_done', { n: 42 }, 'success'],
        ['rebuild-failed', () => ((R.rebuild_index = fail(err)), page.locator('.btn-primary').click()), 'settings2.rebuild_failed', { err }, 'error'],
        ['load-failed', async () => {
          R.get_config = fail('Config directory unavailable')
          await nav(page, 0)
          await nav(page, 2)
        }, 'settings2.toast_load_failed', { err: 'Config directory unavailable' }, 'error'],
      ]
      for (const [label, act, key, values, kind] of cases) {
        await act()
        const expected = msg(code, key, values)
        await waitFor(async () => (await page.locator('.toast').count()) && (await text(page, '.toast')) === expected, `toast ${label}`)
        expectEqual((await page.locator('.toast').getAttribute('class')).split(' '), ['toast', kind], `toast kind ${label}`)
        await settle(page, 250)
        await page.screenshot({ path: join(RESULTS, `settings-${code}-toast-${label}.png`) })
      }
    } finally {
      await context.close()
    }
  })
}

test('settings: nothing saves before the configuration has loaded', async () => {
  const hostile = '<img src=x onerror="window.__owned=1"> & "quoted"'
  const backend = dashboardBackend({ replies: { get_config: fail(hostile) } })
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    const page = await openDashboard(context, backend)
    // A failed get_config at mount leaves no storage path: the page opens on settings.
    await page.locator('.toast').waitFor()
    expectEqual(await text(page, '.toast'), msg('en', 'settings2.toast_load_failed', { err: hostile }), 'error shown literally')
    expectEqual(await page.locator('.toast *').count(), 0, 'elements inside the toast')
    const disabled = (sel) => page.locator(sel).evaluateAll((els) => els.map((e) => e.disabled))
    expectEqual(await disabled('input.text-input, .icon-btn, .btn-group .btn, select.btn, .toggle'), [true, true, true, true, true, true, true], 'saving controls')
    expectEqual(await disabled('select.text-input, .btn-primary'), [false, false], 'language and rebuild')
    await page.screenshot({ path: join(RESULTS, 'settings-load-failed.png') })
    for (const sel of ['input.text-input', '.icon-btn >> nth=0', '.icon-btn >> nth=1', '.btn-group .btn >> nth=0', '.toggle']) {
      await page.locator(sel).click({ force: true })
    }
    await page.locator('select.btn').selectOption('date', { force: true }).catch(() => {})
    await page.locator('.btn-primary').click()
    await page.locator('.hint.result').waitFor()
    const saving = backend.log.filter((m) => m.page === page && ['update_config', 'set_auto_start', 'select_storage_folder', 'random_device_name', 'system_device_name'].includes(m.cmd))
    expectEqual(saving, [], 'commands that change the configuration')
    expectEqual(await page.evaluate(() => window.__owned ?? null), null, 'script from the error text')
  } finally {
    await context.close()
  }
})

test('settings: what each control sends, and the toast that stays', async () => {
  const backend = dashboardBackend({ replies: { select_storage_folder: null } })
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    const page = await openDashboard(context, backend)
    await nav(page, 2)
    await waitFor(async () => (await page.locator('input.text-input').inputValue()) === 'Studio PC', 'the configuration')
    const updates = () => backend.sent(page, { cmd: 'update_config' }).map((m) => m.args)
    const base = { deviceName: 'Studio PC', storagePath: '/home/me/Pictures/Orvanto', folderMode: 'album' }

    // Leaving the field unchanged still saves; cancelling the picker changes nothing.
    await page.locator('input.text-input').focus()
    await page.locator('input.text-input').blur()
    await page.locator('.btn-group .btn').first().click()
    await waitFor(() => backend.sent(page, { cmd: 'select_storage_folder' }).length, 'the picker')
    await page.locator('input.text-input').fill('  Den  ')
    await page.locator('input.text-input').blur()
    backend.replies.select_storage_folder = '/home/me/Backups'
    await page.locator('.btn-group .btn').first().click()
    await page.locator('select.btn').selectOption('date')
    await page.locator('.icon-btn').first().click()
    await waitFor(() => updates().length === 5, 'five saves')
    expectEqual(updates(), [
      base,
      { ...base, deviceName: '  Den  ' },
      { ...base, deviceName: '  Den  ', storagePath: '/home/me/Backups' },
      { deviceName: '  Den  ', storagePath: '/home/me/Backups', folderMode: 'date' },
      { deviceName: 'Crisp Mango 🥭', storagePath: '/home/me/Backups', folderMode: 'date' },
    ], 'saves')
    expectEqual(backend.sent(page, { cmd: 'random_device_name' }).map((m) => m.args), [{ locale: 'en' }], 'random name locale')
    expectEqual(await text(page, '.path-display'), '/home/me/Backups', 'path display')

    await page.locator('.toggle').click()
    await waitFor(async () => (await page.locator('.toggle.on').count()) === 1, 'the switch')
    expectEqual(backend.sent(page, { cmd: 'set_auto_start' }).map((m) => m.args), [{ enabled: true }], 'switch')
    await page.locator('.btn-primary').click()
    await page.locator('.hint.result').waitFor()
    expectEqual(await text(page, '.hint.result'), 'Index rebuilt: 42 files', 'result line')
    // How long the toast stays is checked on a mocked clock (below); here only that it goes.
    await waitFor(async () => (await page.locator('.toast').count()) === 0, 'the toast to go')

    // Language: the choice is stored and announced.
    await page.locator('select.text-input').selectOption('de')
    await waitFor(async () => (await text(page, '.label >> nth=0')) === msg('de', 'settings2.language'), 'German labels')
    expectEqual(await page.evaluate(() => localStorage.getItem('locale-override')), 'de', 'stored language')
    expectEqual(backend.sent(page, { k: 'emit', event: 'locale-changed' }).at(-1).payload, { locale: 'de', effective: 'de' }, 'announcement')
    await page.locator('select.text-input').selectOption('system')
    await waitFor(async () => (await text(page, '.label >> nth=0')) === msg('en', 'settings2.language'), 'English labels')
    expectEqual(await page.evaluate(() => localStorage.getItem('locale-override')), null, 'override removed')
  } finally {
    await context.close()
  }
})

test('a hostile file name, phone name and error text are shown literally', async () => {
  const evil = '<img src=x onerror="window.__owned=1"><b>x</b>'
  const backend = dashboardBackend({ config: appConfig({ deviceName: evil }) })
  backend.state.recent = [{ assetId: 'e1', name: `${evil}.jpg`, clientName: `Phone ${evil}`, size: 2048, receivedMs: Date.now() }]
  backend.state.qr = fail(`data too long ${evil}`)
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    const page = await openDashboard(context, backend)
    await page.locator('.grid .cell').waitFor()
    const tip = await page.locator('.cell').getAttribute('title')
    expectEqual(tip.split('\n')[0], `${evil}.jpg`, 'tile tooltip')
    expectEqual(await text(page, '.me'), `💻 ${evil} · 192.168.1.20`, 'name block')
    await page.locator('.seg button').nth(1).click()
    expectEqual(await text(page, '.rl-name'), `${evil}.jpg`, 'list name')
    expectEqual(await text(page, '.rl-dev'), `Phone ${evil}`, 'list phone')
    await nav(page, 1)
    expectEqual(await text(page, '.qr-fail-msg'), `data too long ${evil}`, 'QR error')
    expectEqual(await page.locator('.qr-fail').getAttribute('title'), `data too long ${evil}`, 'QR error tooltip')
    expectEqual(await page.locator('b, .dash img').count(), 0, 'elements made from the texts')
    expectEqual(await page.evaluate(() => window.__owned ?? null), null, 'script from the texts')
    await page.screenshot({ path: join(RESULTS, 'dashboard-hostile-texts.png') })
  } finally {
    await context.close()
  }
})

test('grid: three columns at 900 px, two at 720 px, square tiles; the stored view', async () => {
  const backend = dashboardBackend()
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    const page = await openDashboard(context, backend)
    await page.locator('.grid .cell').first().waitFor()
    const columns = () => page.locator('.grid').evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length)
    const square = async () => {
      const box = await page.locator('.grid .cell').first().boundingBox()
      return Math.abs(box.width - box.height) < 1
    }
    expectEqual([await columns(), await square()], [3, true], 'at 900 px')
    await page.setViewportSize({ width: 720, height: 520 })
    expectEqual([await columns(), await square()], [2, true], 'at 720 px')
    await page.screenshot({ path: join(RESULTS, 'dashboard-grid-720.png') })

    await page.locator('.seg button').nth(1).click()
    expectEqual(await page.evaluate(() => localStorage.getItem('recent-view')), 'list', 'stored view')
    const again = await openDashboard(context, backend)
    await again.locator('.rlist').waitFor()
    expectEqual(await again.locator('.seg button.on').getAttribute('title'), msg('en', 'dash.view_list'), 'view after reload')

    // A stored view that is neither: nothing drawn, no button marked.
    await again.evaluate(() => localStorage.setItem('recent-view', 'tiles'))
    const odd = await openDashboard(context, backend)
    await odd.locator('.sec-head').waitFor()
    expectEqual([await count(odd, '.grid'), await count(odd, '.rlist'), await count(odd, '.seg button.on')], [0, 0, 0], 'unknown view')
  } finally {
    await context.close()
  }
})

test('thumbnails: asked for lazily, once per item across reloads, dropped when the list moves on', async () => {
  const backend = dashboardBackend({ files: 40 })
  backend.state.noThumb = new Set(['a1'])
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    const page = await openDashboard(context, backend)
    const asked = () => backend.sent(page, { cmd: 'thumb_data_url' }).map((m) => m.args.assetId)
    await waitFor(() => asked().length > 0, 'the first thumbnails')
    await settle(page)
    const first = asked().length
    if (first >= 40) throw new Error(`all ${first} thumbnails were asked for before scrolling`)
    for (let i = 0; i < 3; i++) {
      await shellEventTo(page, 'dashboard-refresh', null)
      await shellEventTo(page, 'shell:window-focus', true)
      await settle(page, 150)
    }
    await page.locator('.seg button').nth(1).click()
    await page.locator('.seg button').nth(0).click()
    for (let y = 300; asked().length < 40 && y < 6000; y += 300) {
      await page.locator('main.page').evaluate((el, top) => el.scrollTo(0, top), y)
      await settle(page, 100)
    }
    await waitFor(() => asked().length === 40, 'every thumbnail after scrolling')
    await shellEventTo(page, 'dashboard-refresh', null)
    await settle(page)
    expectEqual(asked().length, new Set(asked()).size, 'thumbnails asked for twice')
    expectEqual(asked().length, 40, 'thumbnails asked for')
    expectEqual(await page.locator('.cell').nth(1).locator('.ph').innerText(), '🎞', 'placeholder of a failed thumbnail')

    // The list moves on: the old entries are dropped, so items that come back are asked for again.
    backend.state.recent = recentItems(10, 'b')
    await shellEventTo(page, 'dashboard-refresh', null)
    await waitFor(() => asked().filter((id) => id.startsWith('b')).length === 10, 'the new thumbnails')
    expectEqual(await page.locator('.cell img').count(), 10, 'images drawn')
    backend.state.recent = recentItems(3, 'a')
    await shellEventTo(page, 'dashboard-refresh', null)
    await waitFor(() => asked().filter((id) => id === 'a0').length === 2, 'a returning item to be asked for again')
  } finally {
    await context.close()
  }
})

test('dark scheme: the settings texts keep a contrast of at least 4.5:1; the bubble stays as it is', async () => {
  const backend = dashboardBackend()
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT, colorScheme: 'dark' })
  try {
    const page = await openDashboard(context, backend)
    await nav(page, 2)
    await page.locator('.btn-primary').click()
    await page.locator('.hint.result').waitFor()
    const ratios = await page.evaluate(() => {
      const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number)
      const lum = ([r, g, b]) => {
        const ch = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
        return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b)
      }
      const bg = lum(rgb(getComputedStyle(document.body).backgroundColor))
      const out = {}
      for (const sel of ['.settings-root', '.label', '.hint', '.hint.result', '.ver']) {
        const fg = lum(rgb(getComputedStyle(document.querySelector(sel)).color))
        out[sel] = Math.round(((Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05)) * 100) / 100
      }
      return out
    })
    const low = Object.entries(ratios).filter(([, r]) => r < 4.5)
    expectEqual(low, [], `contrast ratios ${JSON.stringify(ratios)}`)
    await page.screenshot({ path: join(RESULTS, 'settings-dark-contrast.png') })

    const bubble = await openBubble(context, backend)
    expectEqual(await bubble.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)', 'bubble page')
    await bubble.setViewportSize({ width: 354, height: 354 })
    await bubble.screenshot({ path: join(RESULTS, 'bubble-dark-idle.png'), omitBackground: true })
  } finally {
    await context.close()
  }
})


// ---------------------------------------------------------------- current facts, steady looks

// Colours as the browser computes them, laid over the page and compared as WCAG does.
function parseColor(text) {
  const v = text.match(/[\d.]+/g).map(Number)
  return { r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1 }
}
function over(fg, bg) {
  const mix = (k) => fg[k] * fg.a + bg[k] * (1 - fg.a)
  return { r: mix('r'), g: mix('g'), b: mix('b'), a: 1 }
}
function luminance({ r, g, b }) {
  const ch = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
  return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b)
}
function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p)
  return Math.round(((x + 0.05) / (y + 0.05)) * 1000) / 1000
}

const style = (page, selector, property) =>
  page.locator(selector).first().evaluate((el, p) => getComputedStyle(el)[p], property)

test('grid: a tile keeps its size with one, two and five items, at 900 and 720 px', async () => {
  const backend = dashboardBackend({ files: 5 })
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    const page = await openDashboard(context, backend)
    for (const [width, height] of [[900, 620], [720, 520]]) {
      await page.setViewportSize({ width, height })
      const sizes = {}
      for (const items of [5, 1, 2]) {
        backend.state.recent = recentItems(items)
        await shellEventTo(page, 'dashboard-refresh', null)
        await waitFor(async () => (await count(page, '.grid .cell')) === items, `${items} tiles`)
        await waitFor(async () => (await count(page, '.grid .cell img')) === items, `${items} thumbnails`)
        const box = await page.locator('.grid .cell').first().boundingBox()
        sizes[items] = [Math.round(box.width), Math.round(box.height)]
        await page.screenshot({ path: join(RESULTS, `grid-${width}-${items}-items.png`) })
      }
      // Three columns share 685 px at 900, two share 505 px at 720 (gaps of 10 px), less the
      // page area's 10-px scrollbar when the five items overflow it.
      const [low, high] = width === 900 ? [215, 225] : [240, 250]
      for (const items of [5, 1, 2]) {
        const [w, h] = sizes[items]
        if (w < low || w > high || w !== h) throw new Error(`tile with ${items} item(s) at ${width} px: ${w} x ${h}`)
      }
    }
  } finally {
    await context.close()
  }
})

test('"config-updated": the header shows the new name and the pairing code is asked for again', async () => {
  const backend = dashboardBackend({ files: 0 })
  // The code carries the name, as the backend's does.
  backend.replies.get_pairing_qr = () => ({ svg: QR_SVG.replace('<svg ', `<svg data-name="${backend.config.deviceName}" `), payload: '{}' })
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    const page = await openDashboard(context, backend)
    expectEqual(await text(page, '.me'), '💻 Studio PC · 192.168.1.20', 'name block before')
    expectEqual(await page.locator('.pair .qr svg').getAttribute('data-name'), 'Studio PC', 'code before')
    const asked = backend.sent(page, { cmd: 'get_pairing_qr' }).length
    backend.config = appConfig({ deviceName: 'Den Laptop' })
    await shellEventTo(page, 'config-updated', backend.config)
    await waitFor(async () => (await page.locator('.pair .qr svg').getAttribute('data-name')) === 'Den Laptop', 'the new code')
    expectEqual(await text(page, '.me'), '💻 Den Laptop · 192.168.1.20', 'name block after')
    expectEqual(await page.locator('.me').getAttribute('title'), 'Den Laptop', 'name tooltip')
    expectEqual(backend.sent(page, { cmd: 'get_pairing_qr' }).length, asked + 1, 'pairing code requests')
    await page.screenshot({ path: join(RESULTS, 'dashboard-after-config-updated.png') })
  } finally {
    await context.close()
  }
})

test('settings: the name field shows the name the backend stored (blank, padded)', async () => {
  const backend = dashboardBackend()
  // As the backend does: the name trimmed, a blank one replaced by the computer's.
  backend.replies.update_config = ({ deviceName, storagePath, folderMode }) => {
    const stored = deviceName.trim() || 'studio'
    backend.config = appConfig({ deviceName: stored, autoDeviceName: deviceName.trim() ? 'studio' : stored, storagePath, folderMode })
    return backend.config
  }
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    const page = await openDashboard(context, backend)
    await nav(page, 2)
    const field = page.locator('input.text-input')
    await waitFor(async () => (await field.inputValue()) === 'Studio PC', 'the configuration')
    for (const [typed, stored, label] of [['', 'studio', 'blank'], ['  Den  ', 'Den', 'padded']]) {
      await field.fill(typed)
      await field.blur()
      await waitFor(async () => (await field.inputValue()) === stored, `the stored name after a ${label} one`)
      expectEqual(backend.sent(page, { cmd: 'update_config' }).at(-1).args.deviceName, typed, `name sent (${label})`)
      await page.screenshot({ path: join(RESULTS, `settings-name-${label}-saved.png`) })
    }
  } finally {
    await context.close()
  }
})

test('overview: a receiving record replaces the first-run block; the totals follow the transfer within 10 s', async () => {
  const backend = dashboardBackend({ files: 0 })
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    await context.clock.install()
    const page = await openDashboard(context, backend)
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500)
    expectEqual(await count(page, 'section.pair'), 1, 'first-run block before')
    await page.screenshot({ path: join(RESULTS, 'overview-before-transfer.png') })

    // The first file is still on its way: the totals count nothing yet.
    await shellEventTo(page, 'bubble-status', bubbleStatus({ state: 'receiving', total: 40, done: 0 }))
    await page.locator('.statline').waitFor()
    expectEqual(await count(page, 'section.pair'), 0, 'first-run block while receiving')
    expectEqual(await text(page, '.statline b >> nth=0'), '0', 'totals before any file')

    backend.state.stats = { totalFiles: 24, totalSize: 24 * 3 * 1048576 }
    backend.state.recent = recentItems(24)
    await page.clock.runFor(450) // past the recent list's 400 ms window
    await shellEventTo(page, 'bubble-status', bubbleStatus({ state: 'receiving', total: 40, done: 24 }))
    await waitFor(async () => (await count(page, '.grid .cell')) === 24, 'the arrivals')
    expectEqual(await text(page, '.status'), msg('en', 'dash.receiving', { done: 24, total: 40 }), 'header')
    await page.clock.runFor(10_000)
    await waitFor(async () => (await text(page, '.statline b >> nth=0')) === '24', 'the totals to follow')
    await page.screenshot({ path: join(RESULTS, 'overview-during-transfer.png') })
  } finally {
    await context.close()
  }
})

// Lets a test hide and show the page as the shell hides and shows its window: the document's
// hidden flag and visibility state, and the "visibilitychange" that tells the page.
const VISIBILITY_SWITCH = `(() => {
  let hidden = false
  Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden })
  Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') })
  window.__setHidden = (value) => {
    hidden = value
    document.dispatchEvent(new Event('visibilitychange'))
  }
})()`

for (const hidden of [false, true]) {
  const where = hidden ? 'hidden' : 'shown'
  test(`a transfer of 25 s with the window ${where}: how often the totals and the recent list are asked for`, async () => {
    const backend = dashboardBackend({ files: 3 })
    const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
    try {
      await context.addInitScript(VISIBILITY_SWITCH)
      await context.clock.install()
      const page = await openDashboard(context, backend)
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500)
      if (hidden) await page.evaluate(() => window.__setHidden(true))
      const asked = (cmd) => backend.sent(page, { cmd }).length
      const quiet = async () => {
        // The page's requests cross into Node: let the last ones land before counting.
        let seen = -1
        while (seen !== backend.log.length) {
          seen = backend.log.length
          await settle(page, 200)
        }
      }
      await quiet()
      const totalsBefore = asked('get_storage_stats')

      // A phone sends a file a second for 25 s; the backend reports each second.
      for (let done = 0; done < 25; done++) {
        backend.state.stats = { totalFiles: 3 + done, totalSize: (3 + done) * 1048576 }
        backend.state.recent = recentItems(3 + done)
        await shellEventTo(page, 'bubble-status', bubbleStatus({ state: 'receiving', total: 25, done }))
        await page.clock.runFor(1000)
      }
      await quiet()
      const during = asked('get_storage_stats') - totalsBefore
      if (hidden) expectEqual(during, 0, 'totals asked for during the transfer, window hidden')
      else if (during < 1 || during > 3) throw new Error(`totals asked for ${during} times in 25 s, window shown`)
      if (!hidden) await waitFor(async () => Number(await text(page, '.statline b >> nth=0')) > 3, 'the totals to follow')

      // The end: the last file's "done" record, then the session's "dashboard-refresh".
      backend.state.stats = { totalFiles: 28, totalSize: 28 * 1048576 }
      const configsBefore = asked('get_config')
      await shellEventTo(page, 'bubble-status', bubbleStatus({ state: 'done', total: 25, done: 25 }))
      await shellEventTo(page, 'dashboard-refresh', null)
      await waitFor(() => asked('get_config') === configsBefore + 2, 'the two full reloads of the end')
      await quiet()
      expectEqual(asked('get_storage_stats') - totalsBefore - during, 1, `totals asked for at the end, window ${where}`)
      if (!hidden) expectEqual(await text(page, '.statline b >> nth=0'), '28', 'totals after the end')
      await page.screenshot({ path: join(RESULTS, `transfer-end-${where}.png`) })

      // Afterwards the overview reloads its recent list every 5 s, hidden or shown.
      const recentBefore = asked('recent_received')
      await page.clock.runFor(15_000)
      await quiet()
      expectEqual(asked('recent_received') - recentBefore, 3, `recent list reloads in 15 s, window ${where}`)
      expectEqual(asked('get_storage_stats') - totalsBefore - during, 1, 'totals asked for after the end')
      if (hidden) {
        // Showing the window reloads everything.
        await page.evaluate(() => window.__setHidden(false))
        await waitFor(() => asked('get_storage_stats') - totalsBefore - during === 2, 'the totals once the window shows')
        await waitFor(async () => (await text(page, '.statline b >> nth=0')) === '28', 'the totals shown')
      }
    } finally {
      await context.close()
    }
  })
}

test('settings: the rebuild line is green for a success and red for a failure', async () => {
  const backend = dashboardBackend()
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    const page = await openDashboard(context, backend)
    await nav(page, 2)
    const cases = [
      ['done', 42, msg('en', 'settings2.rebuild_done', { n: 42 }), 'rgb(52, 199, 89)'],
      ['failed', fail('I/O error: permission denied'), msg('en', 'settings2.rebuild_failed', { err: 'I/O error: permission denied' }), 'rgb(255, 69, 58)'],
      ['done-again', 43, msg('en', 'settings2.rebuild_done', { n: 43 }), 'rgb(52, 199, 89)'],
    ]
    for (const [label, reply, line, colour] of cases) {
      backend.replies.rebuild_index = reply
      await page.locator('.btn-primary').click()
      await waitFor(async () => (await count(page, '.hint.result')) && (await text(page, '.hint.result')) === line, `result ${label}`)
      expectEqual(await style(page, '.hint.result', 'color'), colour, `colour of the ${label} line`)
      await page.screenshot({ path: join(RESULTS, `settings-rebuild-${label}.png`) })
    }
  } finally {
    await context.close()
  }
})

test('relative times move on with a mocked clock: the bubble idle line and the overview captions', async () => {
  const start = Date.parse('2026-03-02T10:00:00Z')
  const backend = dashboardBackend({ files: 3 })
  backend.state.recent = recentItems(3, 'a', start + 30_000) // the first 30 s old at the start
  backend.snapshot = bubbleStatus({ lastSyncAt: start - 10_000 })
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    await context.clock.install({ time: start })
    const bubble = await openBubble(context, backend)
    const dashboard = await openDashboard(context, backend)
    await dashboard.locator('.grid .cell').first().waitFor()
    // From here the list can no longer be reloaded: the captions must move on by themselves.
    backend.replies.recent_received = fail('busy')
    await bubble.clock.pauseAt((await bubble.evaluate(() => Date.now())) + 500)
    const caption = () => text(dashboard, '.grid .cell figcaption span >> nth=0')
    expectEqual(await text(bubble, '.idle-sub'), msg('en', 'bubble.last_just'), 'idle line at the start')
    expectEqual(await caption(), msg('en', 'dash.just_now'), 'caption at the start')

    await bubble.clock.runFor(2 * MINUTE)
    await waitFor(async () => (await text(bubble, '.idle-sub')) === msg('en', 'bubble.last_m', { n: 2 }), 'the idle line to say 2 min')
    await waitFor(async () => (await caption()) === msg('en', 'dash.min_ago', { n: 2 }), 'the caption to say 2 min')
    await bubble.screenshot({ path: join(RESULTS, 'bubble-idle-2-min-later.png'), omitBackground: true })

    await bubble.clock.runFor(60 * MINUTE)
    await waitFor(async () => (await text(bubble, '.idle-sub')) === msg('en', 'bubble.last_h', { n: 1 }), 'the idle line to say 1 hour')
    await waitFor(async () => (await caption()) === msg('en', 'dash.hour_ago', { n: 1 }), 'the caption to say 1 h')
    await dashboard.screenshot({ path: join(RESULTS, 'overview-captions-1-h-later.png') })
  } finally {
    await context.close()
  }
})

// Counts the page's animation-frame requests.
const FRAME_COUNTER = `(() => {
  const request = window.requestAnimationFrame.bind(window)
  window.__frames = 0
  window.requestAnimationFrame = (callback) => {
    window.__frames += 1
    return request(callback)
  }
})()`

test('the bubble asks for animation frames only while receiving', async () => {
  const { context, backend } = await newContext()
  try {
    await context.addInitScript(FRAME_COUNTER)
    const page = await openBubble(context, backend)
    const frames = () => page.evaluate(() => window.__frames)
    await settle(page, 1000)
    expectEqual(await frames(), 0, 'frames asked for by the idle bubble')
    await page.screenshot({ path: join(RESULTS, 'bubble-idle-no-frames.png'), omitBackground: true })

    await sendStatus(page, bubbleStatus({ state: 'receiving', total: 4, done: 1 }))
    await waitFor(async () => (await frames()) > 10, 'the pulse to run')
    await page.screenshot({ path: join(RESULTS, 'bubble-receiving-pulse.png'), omitBackground: true })

    for (const state of ['done', 'idle']) {
      await sendStatus(page, bubbleStatus({ state, total: 4, done: 4 }))
      await settle(page, 100)
      const before = await frames()
      await settle(page, 1000)
      expectEqual(await frames(), before, `frames asked for in ${state}`)
    }
  } finally {
    await context.close()
  }
})

// The lines and tints of the dashboard, each read off the page over the page's background.
const LINES = [
  ['header border', '.top', 'borderBottomColor'],
  ['navigation border', '.side', 'borderRightColor'],
  ['view switch border', '.seg', 'borderTopColor'],
  ['small open button', '.btn.sm', 'backgroundColor'],
  ['tile without thumbnail', '.cell:has(.ph)', 'backgroundColor'],
  ['navigation hover', 'nav.side button >> nth=1', 'backgroundColor', true],
  ['small open button hover', '.btn.sm', 'backgroundColor', true],
]

async function lineContrasts(scheme) {
  const backend = dashboardBackend()
  backend.state.noThumb = new Set(['a0'])
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT, colorScheme: scheme })
  try {
    const page = await openDashboard(context, backend)
    await page.locator('.grid .cell .ph').waitFor()
    const background = parseColor(await page.evaluate(() => getComputedStyle(document.body).backgroundColor))
    const out = {}
    for (const [name, selector, property, hover] of LINES) {
      if (hover) await page.locator(selector).hover()
      out[name] = contrast(over(parseColor(await style(page, selector, property)), background), background)
      if (hover) await page.mouse.move(0, 300)
    }
    // The selected navigation button keeps its tint under the pointer.
    const selected = await style(page, 'nav.side button.on', 'backgroundColor')
    await page.locator('nav.side button.on').hover()
    expectEqual(await style(page, 'nav.side button.on', 'backgroundColor'), selected, `selected button under the pointer (${scheme})`)
    await page.locator('nav.side button >> nth=1').hover()
    await page.screenshot({ path: join(RESULTS, `dashboard-lines-${scheme}.png`) })
    return out
  } finally {
    await context.close()
  }
}

test('dark scheme: borders and hover tints show at least as well as in the light scheme', async () => {
  const light = await lineContrasts('light')
  const dark = await lineContrasts('dark')
  const faint = LINES.map(([name]) => name).filter((name) => !(dark[name] >= light[name] && dark[name] > 1.1))
  expectEqual(faint, [], `contrast against the page, light ${JSON.stringify(light)}, dark ${JSON.stringify(dark)}`)
})

test('dark scheme: the QR retry tile keeps its signs dark on its white box', async () => {
  const backend = dashboardBackend({ files: 0 })
  backend.state.qr = fail('I/O error: network interfaces unavailable')
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT, colorScheme: 'dark' })
  try {
    const page = await openDashboard(context, backend)
    await nav(page, 1)
    await page.locator('.qr-fail').waitFor()
    const box = parseColor(await style(page, '.qr-fail', 'backgroundColor'))
    for (const selector of ['.qr-fail-ico', '.qr-fail-retry']) {
      const ratio = contrast(parseColor(await style(page, selector, 'color')), box)
      if (ratio < 4.5) throw new Error(`${selector}: contrast ${ratio} against its box`)
    }
    await page.locator('.qr-fail').screenshot({ path: join(RESULTS, 'pair-retry-dark-tile.png') })
  } finally {
    await context.close()
  }
})

test('header: a long device name stays on one line at 720 px, cut, with the whole name as tooltip', async () => {
  const long = 'Workstation of the photography club in the basement of the old town hall, second desk from the left by the window'
  const heights = {}
  for (const [label, name] of [['short', 'Studio PC'], ['long', long]]) {
    const backend = dashboardBackend({ config: appConfig({ deviceName: name }) })
    const { context } = await newContext({ backend, viewport: { width: 720, height: 520 } })
    try {
      const page = await openDashboard(context, backend)
      const me = page.locator('.me')
      const box = await me.boundingBox()
      heights[label] = [Math.round(box.height), Math.round((await page.locator('.top').boundingBox()).height)]
      expectEqual(await me.getAttribute('title'), name, `tooltip (${label})`)
      const cut = await me.evaluate((el) => el.scrollWidth > el.clientWidth)
      expectEqual(cut, label === 'long', `name cut (${label})`)
      expectEqual(await style(page, '.me', 'textOverflow'), 'ellipsis', 'ellipsis')
      await page.locator('.top').screenshot({ path: join(RESULTS, `header-720-${label}-name.png`) })
    } finally {
      await context.close()
    }
  }
  expectEqual(heights.long, heights.short, 'name block and header heights, long against short name')
})

test('settings: a toast stays 2000 ms after the latest one (mocked clock)', async () => {
  const backend = dashboardBackend()
  const { context } = await newContext({ backend, viewport: DASH_VIEWPORT })
  try {
    await context.clock.install()
    const page = await openDashboard(context, backend)
    await nav(page, 2)
    await waitFor(async () => (await page.locator('input.text-input').inputValue()) === 'Studio PC', 'the configuration')
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500)
    const toast = async () => ((await count(page, '.toast')) ? text(page, '.toast') : null)

    await page.locator('.btn-primary').click()
    await waitFor(async () => (await toast()) === msg('en', 'settings2.rebuild_done', { n: 42 }), 'the rebuild toast')
    await page.clock.runFor(1500)
    // A second toast replaces the first and starts the 2000 ms again.
    await page.locator('.toggle').click()
    await waitFor(async () => (await toast()) === msg('en', 'settings2.toast_autostart_on'), 'the switch toast')
    await page.clock.runFor(1999)
    expectEqual(await toast(), msg('en', 'settings2.toast_autostart_on'), 'toast 1999 ms after the latest one')
    await page.screenshot({ path: join(RESULTS, 'settings-toast-before-2000-ms.png') })
    await page.clock.runFor(1)
    await waitFor(async () => (await toast()) === null, 'the toast to go at 2000 ms')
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
  // E2E_ONLY=text runs only the tests whose name holds the text, for a run by hand; the test
  // command (scripts/test.sh) removes it, so there every test runs. A narrowed run says so, and
  // names what it ran, at the start and in its last line.
  const only = process.env.E2E_ONLY || ''
  const chosen = only ? tests.filter((t) => t.name.includes(only)) : tests
  if (only) {
    console.log(`E2E_ONLY=${JSON.stringify(only)}: ${chosen.length} of ${tests.length} browser tests run:`)
    for (const { name } of chosen) console.log(`  - ${name}`)
    if (chosen.length === 0) {
      console.log('\nbrowser tests: 0 passed, 1 failed (E2E_ONLY matches no test)')
      process.exit(1)
    }
  }
  mkdirSync(RESULTS, { recursive: true })
  site = await serveDist(DIST)
  browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS })
  let passed = 0
  let failed = 0
  try {
    for (const { name, fn } of chosen) {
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
  const narrowed = only ? ` (E2E_ONLY=${JSON.stringify(only)}: ${tests.length - chosen.length} of ${tests.length} not run)` : ''
  console.log(`\nbrowser tests: ${passed} passed, ${failed} failed${narrowed}`)
  process.exit(failed ? 1 : 0)
}

main().catch((err) => {
  console.error(err)
  console.log('browser tests: 0 passed, 1 failed')
  process.exit(1)
})
