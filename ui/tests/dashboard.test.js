import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import Dashboard from '../src/components/Dashboard.vue'
import { createThumbStore } from '../src/dashboard/thumbs.js'
import { createUiI18n } from '../src/i18n/locale.js'

const FULL = ['get_config', 'get_storage_stats', 'get_local_info', 'get_pairing_qr', 'recent_received']

// A fake shell: answers commands from `replies`, records what the page sent.
function installShell(replies = {}) {
  const sent = []
  window.__shellMock = {
    postMessage(text) {
      const message = JSON.parse(text)
      sent.push(message)
      if (message.k !== 'invoke') return Promise.resolve('{"ok":true,"v":null}')
      const reply = replies[message.cmd]
      return Promise.resolve(typeof reply === 'function' ? reply(message.args) : reply).then((value) =>
        value instanceof Error ? JSON.stringify({ ok: false, e: value.message }) : JSON.stringify({ ok: true, v: value ?? null }),
      )
    },
  }
  return sent
}

const shellEvent = (event, payload) =>
  window.dispatchEvent(new CustomEvent('shell-event', { detail: JSON.stringify({ event, payload }) }))

async function settle() {
  for (let i = 0; i < 60; i++) await Promise.resolve()
}

const REPLIES = {
  get_config: { deviceName: 'Studio PC', storagePath: '/srv/photos' },
  get_storage_stats: { totalFiles: 3, totalSize: 4096 },
  get_local_info: { ips: ['192.168.1.20', '10.0.0.4'] },
  get_pairing_qr: { svg: '<svg xmlns="http://www.w3.org/2000/svg"></svg>', payload: '{}' },
  recent_received: [],
}

let wrapper = null
let sent = []

async function mountDashboard(replies = REPLIES) {
  sent = installShell(replies)
  wrapper = mount(Dashboard, { global: { plugins: [createUiI18n('en')] }, attachTo: document.body })
  // Mount ends with the "bubble-status" subscription and the timer.
  for (let i = 0; i < 20 && !sent.some((m) => m.k === 'listen' && m.event === 'bubble-status'); i++) await settle()
  await settle()
  sent.length = 0
  return wrapper
}

const commands = () => sent.filter((m) => m.k === 'invoke').map((m) => m.cmd)
const count = (cmd) => commands().filter((c) => c === cmd).length

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
  delete window.__shellMock
  localStorage.clear()
})

const receiving = { state: 'receiving', total: 4, done: 1 }

// The document's visibility as the window's: hidden or shown, with the page told of the change.
function setHidden(hidden) {
  if (hidden) Object.defineProperty(document, 'hidden', { value: true, configurable: true })
  else delete document.hidden
  document.dispatchEvent(new Event('visibilitychange'))
}

// Each row: what happens, then how many full reloads (one get_config each), totals requests
// (get_storage_stats) and recent-list requests follow.
const RULES = [
  ['"dashboard-refresh"', () => shellEvent('dashboard-refresh', null), 1, 1, 2],
  ['the window gains focus', () => shellEvent('shell:window-focus', true), 1, 1, 2],
  ['the window loses focus', () => shellEvent('shell:window-focus', false), 0, 0, 0],
  ['the document becomes visible', () => document.dispatchEvent(new Event('visibilitychange')), 1, 1, 1],
  ['one "receiving" record', () => shellEvent('bubble-status', receiving), 0, 1, 1],
  ['ten "receiving" records within 400 ms', () => {
    for (let i = 0; i < 10; i++) {
      shellEvent('bubble-status', receiving)
      vi.advanceTimersByTime(39)
    }
  }, 0, 1, 2],
  ['a "done" record', () => shellEvent('bubble-status', { state: 'done', total: 2, done: 2 }), 1, 1, 1],
  ['two "done" records', () => {
    shellEvent('bubble-status', { state: 'done', total: 2, done: 2 })
    shellEvent('bubble-status', { state: 'done', total: 2, done: 2 })
  }, 2, 2, 2],
  ['"idle" after "done"', async () => {
    shellEvent('bubble-status', { state: 'done', total: 0, done: 0 })
    await settle()
    sent.length = 0
    shellEvent('bubble-status', { state: 'idle', total: 0, done: 0 })
  }, 0, 0, 0],
  ['"idle" after "receiving"', async () => {
    shellEvent('bubble-status', receiving)
    await settle()
    sent.length = 0
    shellEvent('bubble-status', { state: 'idle', total: 0, done: 0 })
  }, 1, 1, 1],
  ['the 5 s timer on the overview', () => vi.advanceTimersByTime(5000), 0, 0, 1],
  ['"dashboard-nav" with a page that does not exist', () => shellEvent('dashboard-nav', 'devices'), 0, 0, 0],
  ['"config-updated"', () => shellEvent('config-updated', { deviceName: 'Den', storagePath: '/srv/photos' }), 0, 0, 0],
]

describe('reload rules', () => {
  test.each(RULES)('%s', async (_, trigger, full, totals, recent) => {
    await mountDashboard()
    await trigger()
    await settle()
    vi.advanceTimersByTime(1000) // let any throttle window close
    await settle()
    expect(count('get_config')).toBe(full)
    expect(count('get_storage_stats')).toBe(totals)
    expect(count('recent_received')).toBe(recent)
  })

  test('totals asked for while a request for them runs come as one more request after it', async () => {
    const held = []
    let hold = false
    await mountDashboard({
      ...REPLIES,
      get_storage_stats: () => (hold ? new Promise((r) => held.push(r)) : REPLIES.get_storage_stats),
    })
    hold = true
    for (let i = 0; i < 3; i++) {
      shellEvent('shell:window-focus', true)
      await settle()
    }
    expect(count('get_storage_stats')).toBe(1)
    held.shift()({ totalFiles: 5, totalSize: 1 })
    await settle()
    expect(count('get_storage_stats')).toBe(2)
  })

  test('the 5 s timer reloads nothing away from the overview', async () => {
    await mountDashboard()
    shellEvent('dashboard-nav', 'pair')
    await settle()
    sent.length = 0
    vi.advanceTimersByTime(15_000)
    await settle()
    expect(commands()).toEqual([])
  })

  test('the 5 s timer reloads the recent list also while the window is hidden', async () => {
    await mountDashboard()
    setHidden(true)
    try {
      vi.advanceTimersByTime(15_000)
      await settle()
      expect(commands()).toEqual(['recent_received', 'recent_received', 'recent_received'])
    } finally {
      setHidden(false)
    }
  })

  // A transfer as the backend reports it: a "receiving" record every second for 25 s with a file
  // stored in each, then "done" and the session's "dashboard-refresh".
  async function transfer(seconds = 25) {
    for (let i = 0; i < seconds; i++) {
      shellEvent('bubble-status', { state: 'receiving', total: seconds, done: i })
      await settle()
      vi.advanceTimersByTime(1000)
      await settle()
    }
    const during = count('get_storage_stats')
    shellEvent('bubble-status', { state: 'done', total: seconds, done: seconds })
    shellEvent('dashboard-refresh', null)
    await settle()
    vi.advanceTimersByTime(10_000)
    await settle()
    return [during, count('get_storage_stats') - during]
  }

  test.each([
    ['shown', false, [2, 1]],
    ['hidden', true, [0, 1]],
  ])('totals during 25 s of a transfer while the window is %s, then at its end', async (_, hidden, expected) => {
    await mountDashboard()
    if (hidden) setHidden(true)
    try {
      expect(await transfer()).toEqual(expected)
      expect(count('get_config')).toBe(2) // the two full reloads of the end, one of them without totals
    } finally {
      if (hidden) setHidden(false)
    }
  })

  test('during a transfer the totals are read only once files were stored since the last reading', async () => {
    await mountDashboard()
    const record = (done) => shellEvent('bubble-status', { state: 'receiving', total: 1, done })
    for (let i = 0; i < 30; i++) {
      record(0)
      vi.advanceTimersByTime(1000)
      await settle()
    }
    expect(count('get_storage_stats')).toBe(0)
    record(1)
    vi.advanceTimersByTime(10_000)
    await settle()
    expect(count('get_storage_stats')).toBe(1)
  })

  test.each([
    ['nothing to send ("done" with no file), then back to idle', [{ state: 'done', total: 0, done: 0 }, { state: 'idle', total: 0, done: 0 }]],
    ['nothing to send, at once', [{ state: 'done', total: 0, done: 0 }]],
    ['a stalled transfer reset to idle', [receiving, { state: 'idle', total: 0, done: 0 }]],
    ['a transfer that ended 10 s ago', [{ state: 'done', total: 2, done: 2 }, { state: 'idle', total: 0, done: 0 }]],
  ])('"dashboard-refresh" after %s reads the totals', async (_, records) => {
    await mountDashboard()
    for (const record of records) shellEvent('bubble-status', record)
    await settle()
    const before = count('get_storage_stats')
    shellEvent('dashboard-refresh', null)
    await settle()
    expect(count('get_storage_stats')).toBe(before + 1)
  })

  test('a reload that brings the list already shown draws nothing; a changed list is drawn', async () => {
    // Every drawing of a tile hands it to the thumbnail observer: count those.
    const observed = vi.spyOn(IntersectionObserver.prototype, 'observe')
    const items = [
      { assetId: 'a1', name: 'IMG_1.JPG', clientName: 'Pixel 8', size: 2048, receivedMs: 1 },
      { assetId: 'a2', name: 'IMG_2.JPG', clientName: 'Pixel 8', size: 4096, receivedMs: 2 },
    ]
    let list = items
    try {
      await mountDashboard({ ...REPLIES, recent_received: () => list.map((item) => ({ ...item })) })
      expect(wrapper.findAll('.cell')).toHaveLength(2)
      const drawn = observed.mock.calls.length
      vi.advanceTimersByTime(15_000)
      await settle()
      expect(count('recent_received')).toBe(3)
      expect(observed.mock.calls.length).toBe(drawn)
      list = [{ ...items[0], name: 'IMG_1b.JPG' }, items[1]]
      vi.advanceTimersByTime(5000)
      await settle()
      expect(wrapper.find('.cell').attributes('title').split('\n')[0]).toBe('IMG_1b.JPG')
      expect(observed.mock.calls.length).toBeGreaterThan(drawn)
    } finally {
      observed.mockRestore()
    }
  })

  test('mount runs one full reload, in order', async () => {
    sent = installShell(REPLIES)
    wrapper = mount(Dashboard, { global: { plugins: [createUiI18n('en')] } })
    for (let i = 0; i < 20; i++) await settle()
    expect(commands()).toEqual(FULL)
  })
})

describe('pages and header', () => {
  test.each([
    ['a folder', 'overview', '/srv/photos'],
    ['only blanks', 'settings', '   '],
    ['no storagePath', 'settings', undefined],
  ])('storage path with %s at mount opens %s', async (_, page, storagePath) => {
    await mountDashboard({ ...REPLIES, get_config: { deviceName: 'PC', storagePath } })
    expect(wrapper.find('nav .on').text()).toBe({ overview: 'Overview', settings: 'Settings' }[page])
  })

  test('a failed get_config at mount opens settings; a later blank path does not move the page', async () => {
    await mountDashboard({ ...REPLIES, get_config: new Error('boom') })
    expect(wrapper.find('.settings-root').exists()).toBe(true)
    await wrapper.findAll('nav button')[0].trigger('click')
    const replies = { ...REPLIES, get_config: { deviceName: 'PC', storagePath: '' } }
    installShell(replies)
    shellEvent('dashboard-refresh', null)
    await settle()
    expect(wrapper.find('nav .on').text()).toBe('Overview')
  })

  test('"dashboard-nav" to pair asks for the QR code only while there is none', async () => {
    let fail = true
    await mountDashboard({ ...REPLIES, get_pairing_qr: () => (fail ? new Error('data too long') : REPLIES.get_pairing_qr) })
    shellEvent('dashboard-nav', 'pair')
    await settle()
    expect(commands()).toEqual(['get_pairing_qr'])
    expect(wrapper.find('.qr-fail-msg').text()).toBe('data too long')
    fail = false
    await wrapper.find('.qr-fail').trigger('click')
    await settle()
    expect(wrapper.find('.qr svg').exists()).toBe(true)
    shellEvent('dashboard-nav', 'overview')
    shellEvent('dashboard-nav', 'pair')
    await settle()
    expect(count('get_pairing_qr')).toBe(2)
  })

  test('header: status, progress line, name and first address', async () => {
    await mountDashboard({ ...REPLIES, get_local_info: { port: 8765 } })
    expect(wrapper.find('.me').text()).toBe('💻 Studio PC')
    shellEvent('bubble-status', { state: 'receiving', total: 7, done: 3 })
    await settle()
    expect(wrapper.find('.status').classes()).toContain('receiving')
    expect(wrapper.find('.status').text()).toBe('Receiving 3 / 7')
    expect(wrapper.find('.topbar-fill').attributes('style')).toBe('width: 42.9%;')
    installShell(REPLIES)
    shellEvent('bubble-status', { state: 'done', total: 7, done: 7 })
    await settle()
    expect(wrapper.find('.topbar').exists()).toBe(false)
    expect(wrapper.find('.status').text()).toBe('Just finished 7 items')
    expect(wrapper.find('.me').text()).toBe('💻 Studio PC · 192.168.1.20')
  })

  test('unmount stops the timer and every subscription', async () => {
    await mountDashboard()
    wrapper.unmount()
    wrapper = null
    shellEvent('dashboard-refresh', null)
    shellEvent('bubble-status', { state: 'done', total: 1, done: 1 })
    shellEvent('shell:window-focus', true)
    document.dispatchEvent(new Event('visibilitychange'))
    vi.advanceTimersByTime(20_000)
    await settle()
    expect(commands()).toEqual([])
  })
})

describe('thumbnail store', () => {
  const items = (...ids) => ids.map((assetId) => ({ assetId }))

  test('each listed id is fetched once; ids that leave the list are dropped, with their late replies', async () => {
    let release
    const fetch = vi.fn((id) => (id === 'slow' ? new Promise((r) => (release = r)) : id === 'bad' ? Promise.reject('x') : `data:${id}`))
    const store = createThumbStore(fetch)
    store.keepOnly(items('a', 'bad', 'slow'))
    for (const id of ['a', 'bad', 'slow', 'a', 'bad']) store.load(id)
    await settle()
    expect(fetch.mock.calls.map((c) => c[0])).toEqual(['a', 'bad', 'slow'])
    expect([...store.entries]).toEqual([['a', 'data:a'], ['bad', ''], ['slow', '']])

    store.keepOnly(items('b', 'bad'))
    release('data:slow')
    await settle()
    expect([...store.entries]).toEqual([['bad', '']])
    store.load('bad')
    expect(fetch).toHaveBeenCalledTimes(3)
  })
})
