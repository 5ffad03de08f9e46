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
  // Chrome may stop the service worker at any time, which closes this port:
  // connecting again starts the worker, which resumes its work, and keeps
  // the progress shown. The ticket is handed over once only.
  function follow(first) {
    const port = chrome.runtime.connect({name: 'launch'});
    port.onMessage.addListener((message) => {
      if (message && message.kind === 'status') show(message.text, message.state);
    });
    port.onDisconnect.addListener(() => setTimeout(() => follow(false), 1000));
    if (first) port.postMessage({kind: 'launch', ticket: ticket});
  }
  follow(true);
})();
