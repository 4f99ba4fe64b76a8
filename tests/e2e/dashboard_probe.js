// Injected into both pages by the dashboard's end-to-end test (ORVANTO_TEST_PAGE_SCRIPT): reports
// where the controls are and what the pages show, one console line per change.
(function () {
  const label = location.hash.startsWith('#/dashboard') ? 'dashboard' : 'main';
  const say = (text) => console.log('PROBE ' + label + ' ' + text);
  const post = (message) => window.webkit.messageHandlers.shell.postMessage(JSON.stringify(message));
  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return JSON.stringify({x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)});
  };
  const last = {};
  const report = (what, value) => {
    if (value !== null && last[what] !== value) {
      last[what] = value;
      say(what + ' ' + value);
    }
  };
  if (label === 'dashboard') {
    // What the pairing code carries, asked of the backend the same way the page asks.
    const askQr = () => post({k: 'invoke', cmd: 'get_pairing_qr', args: {}}).then((reply) => {
      const r = JSON.parse(reply);
      if (r.ok) say('payload ' + JSON.stringify(r.v.payload));
      else setTimeout(askQr, 1000);
    });
    askQr();
  }
  setInterval(() => {
    if (label === 'main') {
      const button = document.querySelector('.qr-btn');
      report('pairbutton', button ? rect(button) : null);
      const bubble = document.querySelector('.bubble');
      report('state', bubble ? ['idle', 'receiving', 'done'].find((s) => bubble.classList.contains(s)) || null : null);
      return;
    }
    const nav = [...document.querySelectorAll('nav.side button')];
    report('nav', nav.length ? JSON.stringify(nav.map((b) => JSON.parse(rect(b)))) : null);
    const on = nav.findIndex((b) => b.classList.contains('on'));
    report('page', on < 0 ? null : ['overview', 'pair', 'settings'][on]);
    report('qr', String(document.querySelectorAll('.qr svg').length));
    // The settings page's first dropdown (the language).
    const select = document.querySelector('.settings-root select');
    report('select', select ? rect(select) : null);
    const tiles = [...document.querySelectorAll('.cell')].map((cell) => {
      const img = cell.querySelector('img');
      return {
        name: (cell.getAttribute('title') || '').split('\n')[0],
        thumb: img ? img.src.slice(0, 23) : '',
        shown: Boolean(img && img.complete && img.naturalWidth > 0),
      };
    });
    report('tiles', JSON.stringify(tiles));
  }, 200);
})();
