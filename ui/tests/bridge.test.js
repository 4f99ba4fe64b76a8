import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, describe, expect, test } from 'vitest'
import { DRAG_REGION_ATTR, emit, invoke, listen, onFocusChanged } from '../src/bridge.js'

// A stand-in for the shell: records every message and answers from a reply function.
function installShell(reply = () => ({ ok: true, v: null })) {
  const sent = []
  window.__shellMock = {
    postMessage(text) {
      const message = JSON.parse(text)
      sent.push(message)
      return Promise.resolve(JSON.stringify(reply(message)))
    },
  }
  return sent
}

function shellEvent(event, payload) {
  window.dispatchEvent(new CustomEvent('shell-event', { detail: JSON.stringify({ event, payload }) }))
}

afterEach(() => {
  delete window.__shellMock
  delete window.webkit
})

describe('commands', () => {
  test('invoke sends the command and its arguments and resolves to the value', async () => {
    const sent = installShell(() => ({ ok: true, v: { state: 'idle', total: 0 } }))
    await expect(invoke('show_dashboard_window', { nav: 'pair' })).resolves.toEqual({ state: 'idle', total: 0 })
    await invoke('bubble_snapshot')
    expect(sent).toEqual([
      { k: 'invoke', cmd: 'show_dashboard_window', args: { nav: 'pair' } },
      { k: 'invoke', cmd: 'bubble_snapshot', args: {} },
    ])
  })

  test.each([
    ['an error reply', () => Promise.resolve('{"ok":false,"e":"Storage path is not configured"}'), 'Storage path is not configured'],
    ['a refused message', () => Promise.reject(new Error('handler gone')), 'handler gone'],
    ['a reply that is not JSON', () => Promise.resolve('<html>'), 'malformed reply from shell'],
  ])('%s rejects with plain text', async (_, postMessage, text) => {
    window.__shellMock = { postMessage }
    await expect(invoke('open_storage_folder')).rejects.toBe(text)
  })

  test('without any shell every call rejects', async () => {
    await expect(invoke('get_config')).rejects.toBeTypeOf('string')
    await expect(emit('locale-changed', {})).rejects.toBeTypeOf('string')
    await expect(listen('bubble-status', () => {})).rejects.toBeTypeOf('string')
  })

  test("the web view's handler wins over the test transport", async () => {
    const viaWebView = []
    window.webkit = { messageHandlers: { shell: { postMessage: (text) => (viaWebView.push(text), Promise.resolve('{"ok":true,"v":7}')) } } }
    const viaMock = installShell()
    await expect(invoke('rebuild_index')).resolves.toBe(7)
    expect(viaWebView).toEqual(['{"k":"invoke","cmd":"rebuild_index","args":{}}'])
    expect(viaMock).toEqual([])
  })
})

describe('events', () => {
  test('emit sends the event with its payload', async () => {
    const sent = installShell()
    await emit('locale-changed', { locale: 'de', effective: 'de' })
    expect(sent).toEqual([{ k: 'emit', event: 'locale-changed', payload: { locale: 'de', effective: 'de' } }])
  })

  test('listeners hear every event of their name until detached; the shell is asked once per name', async () => {
    const sent = installShell()
    const a = []
    const b = []
    const offA = await listen('config-updated', (p) => a.push(p))
    const offB = await listen('config-updated', (p) => b.push(p))
    shellEvent('config-updated', { deviceName: 'PC' })
    shellEvent('dashboard-refresh', null)
    offA()
    shellEvent('config-updated', { deviceName: 'PC 2' })
    offB()
    shellEvent('config-updated', { deviceName: 'PC 3' })
    expect(a).toEqual([{ deviceName: 'PC' }])
    expect(b).toEqual([{ deviceName: 'PC' }, { deviceName: 'PC 2' }])
    expect(sent).toEqual([{ k: 'listen', event: 'config-updated' }])
  })

  test('a refused listen rejects and is asked again next time', async () => {
    let allow = false
    const sent = installShell(() => (allow ? { ok: true, v: null } : { ok: false, e: 'not allowed' }))
    await expect(listen('dashboard-nav', () => {})).rejects.toBe('not allowed')
    allow = true
    const heard = []
    await listen('dashboard-nav', (p) => heard.push(p))
    shellEvent('dashboard-nav', 'pair')
    expect(heard).toEqual(['pair'])
    expect(sent.filter((m) => m.event === 'dashboard-nav')).toHaveLength(2)
  })

  test('focus changes arrive as true or false', async () => {
    installShell()
    const seen = []
    await onFocusChanged((focused) => seen.push(focused))
    shellEvent('shell:window-focus', true)
    shellEvent('shell:window-focus', false)
    expect(seen).toEqual([true, false])
  })
})

describe('drag region', () => {
  test.each([
    ['a press on the region', true, 0, 1, [{ k: 'win', op: 'start_dragging' }]],
    ['a double press on the region', true, 0, 2, [{ k: 'win', op: 'toggle_maximize' }]],
    ['a right press on the region', true, 2, 1, []],
    ['a press on a button inside it', false, 0, 1, []],
  ])('%s', (_, onRegion, button, detail, expected) => {
    const sent = installShell()
    const region = document.createElement('div')
    region.setAttribute(DRAG_REGION_ATTR, '')
    const inner = document.createElement('button')
    region.appendChild(inner)
    document.body.appendChild(region)
    const target = onRegion ? region : inner
    target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button, detail }))
    expect(sent).toEqual(expected)
    region.remove()
  })
})

// Page texts from the backend or a phone are element text only, and nothing on the page
// side writes to the console (arguments, results and payloads carry the pairing token).
test('sources put no text into markup and log nothing', () => {
  const files = []
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name)
      if (statSync(path).isDirectory()) walk(path)
      else if (/\.(js|vue)$/.test(name)) files.push(path)
    }
  }
  walk(join(import.meta.dirname, '..', 'src'))
  expect(files.length).toBeGreaterThan(5)
  // The one exception: the QR code's SVG, which the backend's own encoder produced.
  const qr = join(import.meta.dirname, '..', 'src', 'components', 'QrCode.vue')
  for (const file of files) {
    let text = readFileSync(file, 'utf8')
    if (file === qr) {
      expect(text.match(/v-html/g), file).toEqual(['v-html'])
      text = text.replace('<div class="qr" v-html="svg"></div>', '')
    }
    expect(text, file).not.toMatch(/v-html|innerHTML|outerHTML|insertAdjacentHTML|document\.write|console\./)
  }
})
