// The guided setup's confirmation: the application opens this page with a
// nonce in the fragment; the service worker sends it to the native host,
// which writes the receipt the application waits for.
'use strict';

(function () {
  const status = document.getElementById('status');
  chrome.runtime.sendMessage({kind: 'setup', nonce: location.hash.slice(1)}).then((answer) => {
    const ok = answer && answer.ok === true;
    status.textContent = ok ? answer.text : (answer && answer.error) || 'Verificacao nao concluida.';
    document.body.dataset.state = ok ? 'done' : 'refused';
  });
})();
