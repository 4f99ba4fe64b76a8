// Injected into the pages by the folder chooser test: the dashboard asks for a storage folder
// and reports the reply on the console.
(function () {
  if (location.hash !== '#/dashboard') return;
  const post = (message) => window.webkit.messageHandlers.shell.postMessage(JSON.stringify(message));
  post({k: 'invoke', cmd: 'select_storage_folder', args: {}})
    .then((r) => console.log('PICKER reply ' + JSON.stringify(r)),
          (e) => console.log('PICKER error ' + JSON.stringify(e)));
})();
