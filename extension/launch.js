// The launch page: hands its one-time ticket (the fragment) to the service
// worker, which asks the application for the task, and shows the progress.
'use strict';

(function () {
  const status = document.getElementById('status');
  const ticket = location.hash.slice(1);

  function show(text, state) {
    status.textContent = text;
    document.body.dataset.state = state;
  }

  if (ticket && !/^[a-f0-9]{48}$/.test(ticket)) {
    show('Endereco de inicio invalido. Inicie a coleta pelo aplicativo.', 'refused');
    return;
  }
  const port = chrome.runtime.connect({name: 'launch'});
  port.onMessage.addListener((message) => {
    if (message && message.kind === 'status') show(message.text, message.state);
  });
  port.postMessage({kind: 'launch', ticket: ticket});
})();
