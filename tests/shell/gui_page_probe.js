// Injected into both pages by the GUI test (ORVANTO_TEST_PAGE_SCRIPT); reports on the console.
(function () {
  const label = location.hash === '#/dashboard' ? 'dashboard' : 'main';
  const say = (text) => console.log('PROBE ' + label + ' ' + text);
  const post = (message) => window.webkit.messageHandlers.shell.postMessage(JSON.stringify(message));
  window.addEventListener('shell-event', (e) => say('event ' + e.detail));
  say('language ' + navigator.language);
  const other = label === 'main' ? 'dashboard' : 'main';
  say('stored ' + JSON.stringify(localStorage.getItem('probe-run-' + label)));
  localStorage.setItem('probe-run-' + label, 'seen');
  post({k: 'invoke', cmd: 'greet', args: {name: label}}).then((r) => say('greet ' + r));
  post({k: 'invoke', cmd: 'no_such_command', args: {}}).then((r) => say('unknown ' + r));
  post({k: 'invoke', cmd: 'recent_received', args: {}}).then((r) => say('badargs ' + r));
  post({k: 'win', op: 'set_title'}).then((r) => say('settitle ' + r));
  post({k: 'listen', event: 'shell:window-focus'});
  post({k: 'listen', event: 'probe-ping'}).then(() => {
    // Sent a few times: the other page may start listening a little later.
    if (label !== 'main') return;
    let left = 8;
    const ping = () => post({k: 'emit', event: 'probe-ping', payload: {from: label, text: "'\"</script>\u2028"}});
    ping();
    const timer = setInterval(() => { ping(); if (--left === 0) clearInterval(timer); }, 500);
  });
  // Links, scripts and new windows lead nowhere: the view keeps its page.
  setTimeout(() => {
    try { window.open('https://example.com/'); } catch (e) {}
    location.href = 'file:///etc/hostname';
  }, 300);
  setTimeout(() => say('address ' + location.href), 2500);
  // The other page writes its mark when it loads; both pages share one web storage.
  let tries = 40;
  const shared = setInterval(() => {
    const value = localStorage.getItem('probe-run-' + other);
    if (value !== null || --tries === 0) {
      clearInterval(shared);
      say('shared ' + JSON.stringify(value));
    }
  }, 250);
})();
