// Stands in for the native shell inside the browser: every message goes to the test's
// backend (a binding into Node), and emitted events reach every page of the context,
// the sender included, the way the shell fans them out.
(() => {
  const channel = new BroadcastChannel('orvanto-test-shell')
  const deliver = (event, payload) =>
    window.dispatchEvent(new CustomEvent('shell-event', { detail: JSON.stringify({ event, payload }) }))
  channel.onmessage = (e) => deliver(e.data.event, e.data.payload)
  window.__shellMock = {
    async postMessage(text) {
      const reply = await window.__orvantoBackend(text)
      const message = JSON.parse(text)
      if (message.k === 'emit') {
        channel.postMessage({ event: message.event, payload: message.payload })
        setTimeout(() => deliver(message.event, message.payload), 0)
      }
      return reply
    },
  }
})()
