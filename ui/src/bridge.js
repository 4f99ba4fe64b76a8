// Page side of the shell bridge: backend commands, events both ways, the window's
// focus changes and the drag region. Every page talks to the backend through here.
//
// Messages to the shell are JSON texts posted to the "shell" script message handler;
// the shell answers each with the JSON text {"ok":true,"v":...} or {"ok":false,"e":"..."}.
// Events from the shell arrive as a window "shell-event" whose detail is the JSON text
// {"event":...,"payload":...}. Without the web view's handler a test may install
// window.__shellMock (same texts in and out) before the page script runs; with neither,
// every call rejects and the pages show their failure states.
//
// Arguments, results and payloads carry the pairing token: never log them here.

/** Attribute that marks an element as the handle that moves its window. */
export const DRAG_REGION_ATTR = 'data-drag-region'

const FOCUS_EVENT = 'shell:window-focus'
const NO_SHELL = 'shell bridge unavailable'

function transport() {
  const handler = globalThis.window?.webkit?.messageHandlers?.shell
  if (handler && typeof handler.postMessage === 'function') return (text) => handler.postMessage(text)
  const mock = globalThis.window?.__shellMock
  if (mock && typeof mock.postMessage === 'function') return (text) => mock.postMessage(text)
  return null
}

function errorText(err) {
  if (typeof err === 'string') return err
  if (err && typeof err.message === 'string') return err.message
  return String(err)
}

// Sends one message and settles with the reply's value, or rejects with its plain error text.
// The message goes out synchronously, so calls reach the shell in the order they are made.
function send(message) {
  const post = transport()
  if (!post) return Promise.reject(NO_SHELL)
  let pending
  try {
    pending = Promise.resolve(post(JSON.stringify(message)))
  } catch (err) {
    return Promise.reject(errorText(err))
  }
  return pending.then(
    (replyText) => {
      let reply
      try {
        reply = typeof replyText === 'string' ? JSON.parse(replyText) : replyText
      } catch {
        throw 'malformed reply from shell'
      }
      if (reply && reply.ok === true) return reply.v === undefined ? null : reply.v
      if (reply && reply.ok === false) throw errorText(reply.e ?? '')
      throw 'malformed reply from shell'
    },
    (err) => {
      throw errorText(err)
    },
  )
}

/** Calls a backend command; resolves to its result, rejects with the error text. */
export function invoke(cmd, args = {}) {
  return send({ k: 'invoke', cmd, args: args ?? {} })
}

/** Sends an event to every listener: the pages of both windows and the backend. */
export function emit(event, payload = null) {
  return send({ k: 'emit', event, payload: payload === undefined ? null : payload }).then(() => undefined)
}

// event name -> Set of handler entries; the shell is asked once per name.
const handlers = new Map()
const shellListening = new Map()

function ensureShellListening(event) {
  let request = shellListening.get(event)
  if (!request) {
    request = send({ k: 'listen', event }).then(() => undefined)
    shellListening.set(event, request)
    request.catch(() => shellListening.delete(event))
  }
  return request
}

function dispatch(domEvent) {
  let message
  try {
    message = typeof domEvent.detail === 'string' ? JSON.parse(domEvent.detail) : domEvent.detail
  } catch {
    return
  }
  if (!message || typeof message.event !== 'string') return
  const entries = handlers.get(message.event)
  if (!entries) return
  const payload = message.payload === undefined ? null : message.payload
  for (const entry of [...entries]) {
    try {
      entry.handler(payload)
    } catch (err) {
      // One failing handler must not keep the event from the others.
      queueMicrotask(() => {
        throw err
      })
    }
  }
}

/**
 * Hears every event of this name, whoever sent it and whatever window it was sent to.
 * Resolves to a function that detaches the handler; rejects with the shell's error text
 * when the shell refuses to listen.
 */
export async function listen(event, handler) {
  await ensureShellListening(event)
  let entries = handlers.get(event)
  if (!entries) {
    entries = new Set()
    handlers.set(event, entries)
  }
  const entry = { handler }
  entries.add(entry)
  return () => {
    entries.delete(entry)
  }
}

/** Follows this window's focus: the handler gets true or false. Resolves to a detach function. */
export function onFocusChanged(handler) {
  return listen(FOCUS_EVENT, (focused) => handler(focused === true))
}

/** Starts a native move of this window (while the primary button is held). */
export function startDragging() {
  return send({ k: 'win', op: 'start_dragging' }).then(() => undefined)
}

/** Maximizes or restores this window. */
export function toggleMaximize() {
  return send({ k: 'win', op: 'toggle_maximize' }).then(() => undefined)
}

// A primary press on an element that itself carries the drag attribute moves the window;
// a double press toggles maximize. Children without the attribute (buttons) are not handles.
function onPointerDown(e) {
  if (e.button !== 0) return
  const target = e.target
  if (!target || typeof target.hasAttribute !== 'function' || !target.hasAttribute(DRAG_REGION_ATTR)) return
  const op = e.detail === 2 ? toggleMaximize() : startDragging()
  op.catch(() => {})
}

if (globalThis.window && !globalThis.window.__orvantoBridgeInstalled) {
  globalThis.window.__orvantoBridgeInstalled = true
  globalThis.window.addEventListener('shell-event', dispatch)
  globalThis.window.addEventListener('mousedown', onPointerDown)
}
