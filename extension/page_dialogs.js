// Runs in the portal page's own world. While the extension drives the page
// (the driver marks the document), the portal's alert and confirm boxes are
// handed to the driver and accepted instead of stopping the page: a box
// waiting for a click would freeze the driver too. Otherwise they behave as
// the portal wrote them.
(function () {
  'use strict';
  const original = {alert: window.alert, confirm: window.confirm};

  function driven() {
    return document.documentElement !== null && document.documentElement.hasAttribute('data-arvendo-driving');
  }

  function record(message) {
    const text = message === undefined ? '' : String(message);
    document.dispatchEvent(new CustomEvent('arvendo-dialog', {detail: text}));
  }

  window.alert = function (message) {
    if (!driven()) return original.alert.apply(window, arguments);
    record(message);
    return undefined;
  };
  window.confirm = function (message) {
    if (!driven()) return original.confirm.apply(window, arguments);
    record(message);
    return true;
  };
})();
