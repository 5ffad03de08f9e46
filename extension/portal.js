// The portal driver: runs in every portal page of the tab the service worker
// opened for the authorised task, and carries the query one page at a time:
// the login form (UC, document, birth date when asked), the landing page, the
// second-copy or history page, the list of bills, the observation of that
// list, and the download of the one requested bill. It only navigates and
// fills what the portal shows; at a block or challenge it stops and says so.
'use strict';

(function () {
  const UC_FIELD = '#WEBDOOR_headercorporativogo_txtUC';
  const DOCUMENT_FIELD = '#WEBDOOR_headercorporativogo_txtDocumento';
  const BIRTH_FIELDS = "input[name*='nasc' i],input[id*='nasc' i],input[type='date']";
  const SECOND_PATH = '/AgenciaGO/Servi%C3%A7os/aberto/SegundaVia.aspx';
  const HISTORY_PATH = '/AgenciaGO/Servi%C3%A7os/comum/HistoricoFaturas.aspx';
  const SUBMIT_RE = /^(entrar|continuar|confirmar)$/i;
  const REFERENCE_RE = /\b(JAN|FEV|MAR|ABR|MAI|JUN|JUL|AGO|SET|OUT|NOV|DEZ|0?[1-9]|1[0-2])\s*\/\s*(20\d{2})\b/;
  const MONTHS = ['JAN', 'FEV', 'MAR', 'ABR', 'MAI', 'JUN', 'JUL', 'AGO', 'SET', 'OUT', 'NOV', 'DEZ'];
  const AMOUNT_RE = /(?:R\$\s*)?([\d.]+,\d{2})/;
  const EMPTY_RE = /nao possui faturas|nao ha faturas|nenhuma fatura|nao existem faturas/;
  const STAGES = {
    login_form: 'abertura do formulario',
    login_fill: 'preenchimento de UC e CPF/CNPJ',
    session_logout: 'saida da sessao anterior',
    login_birth: 'validacao da data de nascimento',
    session_logout_final: 'saida do portal ao concluir a consulta',
    login_wait: 'resposta ao login',
    invoice_list: 'consulta da lista de faturas',
    pdf_download: 'conclusao do download',
  };
  const FORM_LIMIT_MS = 60000;
  const ANSWER_LIMIT_MS = 45000;
  const LIST_LIMIT_MS = 60000;
  const CONFIRM_LIMIT_MS = 10000;
  const DOWNLOAD_LIMIT_MS = 70000;
  const STEP_MS = 250;
  const ASK_TRIES = 5;
  const ASK_RETRY_MS = 500;
  // This page's load, so that a home visit asked twice counts once.
  const VISIT = String(Math.random()).slice(2) + String(Date.now());

  // The portal's boxes, as page_dialogs.js hands them over.
  const dialogs = [];
  document.addEventListener('arvendo-dialog', (event) => dialogs.push(String(event.detail)));

  // The job ended here (a decisive report went out, or the application no
  // longer accepts this session): nothing more to do on this page.
  class Stop extends Error {}

  // Chrome may stop the service worker while it handles a request; the
  // request is then asked again of the worker Chrome starts anew.
  async function ask(message) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await chrome.runtime.sendMessage(message);
      } catch (lost) {
        if (attempt >= ASK_TRIES) throw lost;
        await sleep(ASK_RETRY_MS);
      }
    }
  }

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  function normalize(text) {
    return String(text || '').toLowerCase().normalize('NFKD').replace(/\p{M}/gu, '');
  }

  function visible(element) {
    if (!element || !element.isConnected) return false;
    const style = getComputedStyle(element);
    if (style.visibility === 'hidden' || style.display === 'none') return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }

  function first(selector) {
    return Array.from(document.querySelectorAll(selector)).find(visible) || null;
  }

  function bodyText() {
    return document.body ? document.body.innerText : '';
  }

  // ---- reports ----

  async function report(op, fields, text) {
    const reply = await ask({kind: 'op', op: op, fields: fields || {}, text: text});
    if (!reply || reply.job === null) throw new Stop();
    return reply;
  }

  async function stage(code) {
    const reply = await report('stage', {code: code}, 'Chrome: ' + STAGES[code] + '.');
    if (reply.ok !== true) throw new Stop();
  }

  // Ends the job with an outcome; `closed` only where the application asks
  // whether the portal session was left.
  async function outcome(result, reason, closed) {
    const fields = {outcome: result};
    if (reason && reason !== 'unknown') fields.reason = reason;
    if (closed !== undefined) fields.session_closed = closed;
    await report('outcome', fields);
    throw new Stop();
  }

  async function blocked() {
    await report('blocked', {});
    throw new Stop();
  }

  // ---- what the page says ----

  function challengeShown() {
    return Array.from(document.querySelectorAll('iframe')).some(
      (frame) => visible(frame) && normalize(frame.getAttribute('title')).includes('recaptcha challenge'));
  }

  // Stops at a block, a challenge, an outage or a refusal of the customer data.
  async function guard() {
    const text = normalize(bodyText());
    if (text.includes('error 15') || text.includes('access denied') || text.includes('request was blocked') ||
        challengeShown()) {
      await blocked();
    }
    if (text.includes('sistema indisponivel') || text.includes('temporariamente indisponivel')) {
      await outcome('technical_failure');
    }
    for (const said of dialogs.map(normalize)) {
      if (said.includes('dados informados') && said.includes('nao foram encontrados') && said.includes('base de dados')) {
        await outcome('technical_failure');
      }
    }
  }

  // Waits for `test` to give something, guarding the page meanwhile; null at the limit.
  async function waitFor(test, limit) {
    const end = Date.now() + limit;
    for (;;) {
      await guard();
      const found = test();
      if (found) return found;
      if (Date.now() >= end) return null;
      await sleep(STEP_MS);
    }
  }

  function reference(text) {
    const match = String(text).toUpperCase().match(REFERENCE_RE);
    if (!match) return '';
    const named = MONTHS.indexOf(match[1]);
    const month = named >= 0 ? named + 1 : parseInt(match[1], 10);
    return match[2] + '-' + String(month).padStart(2, '0');
  }

  function isoDate(day, month, year) {
    const date = new Date(Date.UTC(year, month - 1, day));
    if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return '';
    return String(year) + '-' + String(month).padStart(2, '0') + '-' + String(day).padStart(2, '0');
  }

  // The first real dd/mm/20yy date of a row, as an ISO date; empty otherwise.
  function dueDate(text) {
    for (const match of String(text).matchAll(/\b(\d{2})\/(\d{2})\/(20\d{2})\b/g)) {
      const iso = isoDate(parseInt(match[1], 10), parseInt(match[2], 10), parseInt(match[3], 10));
      if (iso) return iso;
    }
    return '';
  }

  function rowControl(row) {
    return Array.from(row.querySelectorAll("a,button,input[type='button'],input[type='image']")).find(visible) || null;
  }

  function listedRows() {
    const rows = [];
    for (const row of document.querySelectorAll('table tr')) {
      if (!visible(row)) continue;
      const text = row.innerText;
      const ref = reference(text);
      if (ref && rowControl(row)) rows.push({reference: ref, text: text, row: row});
    }
    return rows;
  }

  function downloadControl(row) {
    const controls = Array.from(row.querySelectorAll('a,button')).filter(visible);
    return controls.find((c) => normalize(c.innerText).includes('download')) ||
        Array.from(row.querySelectorAll("a[onclick],input[type='image'],input[type='button']")).find(visible) ||
        rowControl(row);
  }

  // ---- filling ----

  function setValue(element, value) {
    element.focus();
    element.value = value;
    element.dispatchEvent(new Event('input', {bubbles: true}));
    element.dispatchEvent(new Event('change', {bubbles: true}));
    element.blur();
    return element.value === value;
  }

  function choose(select, value) {
    if (!select) return false;
    select.value = value;
    select.dispatchEvent(new Event('change', {bubbles: true}));
    return select.value === value;
  }

  // The holder's birth date as a field of this type takes it; empty when the
  // task holds no valid date.
  function birthValue(birth, type) {
    let day, month, year;
    let match = /^(\d{2})\/(\d{2})\/(\d{4})$/.exec(birth || '');
    if (match) {
      [day, month, year] = [match[1], match[2], match[3]].map((n) => parseInt(n, 10));
    } else if ((match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(birth || ''))) {
      [year, month, day] = [match[1], match[2], match[3]].map((n) => parseInt(n, 10));
    } else {
      return '';
    }
    const iso = isoDate(day, month, year);
    if (!iso) return '';
    if (String(type).toLowerCase() === 'date') return iso;
    return String(day).padStart(2, '0') + '/' + String(month).padStart(2, '0') + '/' + String(year);
  }

  function digits(text) {
    return String(text || '').replace(/\D/g, '').replace(/^0+/, '');
  }

  // ---- leaving the portal ----

  // Signs out through the portal's own exit link, when it shows one.
  async function signOut() {
    const link = Array.from(document.querySelectorAll('a')).find(
      (a) => visible(a) && /^\s*sair\s*$/i.test(a.innerText) && a.href && new URL(a.href).origin === location.origin);
    if (!link) return false;
    try {
      await report('stage', {code: 'session_logout_final'}, 'Chrome: ' + STAGES.session_logout_final + '.');
      const answer = await fetch(link.href, {credentials: 'include'});
      return answer.ok;
    } catch (failure) {
      return false;
    }
  }

  chrome.runtime.onMessage.addListener((message, sender, respond) => {
    if (!message || message.kind !== 'sign_out' || sender.id !== chrome.runtime.id) return false;
    signOut().then(respond, () => respond(false));
    return true;
  });

  // ---- pages ----

  async function loginPage(job) {
    const changed = await ask({kind: 'phase', phase: 'login', homeVisit: true, visit: VISIT});
    if (!changed || changed.job === null) return;
    // Back at the form after the login went through, or again and again:
    // the portal let the session go.
    if (job.phase !== 'login' || job.homeVisits >= 3) await outcome('technical_failure');

    const ready = await waitFor(() => {
      const uc = document.querySelector(UC_FIELD);
      const documentField = document.querySelector(DOCUMENT_FIELD);
      return visible(uc) && visible(documentField) && !uc.disabled && !documentField.disabled;
    }, FORM_LIMIT_MS);
    if (!ready) await outcome('technical_failure', 'fill_form');

    await stage('login_fill');
    const task = job.task;
    if (!setValue(document.querySelector(UC_FIELD), task.uc)) await outcome('technical_failure', 'fill_uc');
    if (!setValue(document.querySelector(DOCUMENT_FIELD), task.holder.document)) {
      await outcome('technical_failure', 'fill_document');
    }
    await report('filled', {});

    let birthFilled = false;
    for (let attempt = 1; attempt <= 3; attempt++) {
      await guard();
      const birthField = first(BIRTH_FIELDS);
      if (birthField && !birthFilled) {
        const value = birthValue(task.holder.birth_date, birthField.getAttribute('type') || 'text');
        if (!value) await outcome('technical_failure', 'missing_birth_date');
        await stage('login_birth');
        if (!setValue(birthField, value)) await outcome('technical_failure', 'fill_birth_date');
        birthFilled = true;
      }
      const submit = Array.from(document.querySelectorAll("button,input[type='submit'],input[type='button']")).find(
        (b) => visible(b) && SUBMIT_RE.test((b.innerText || b.value || '').trim()));
      if (!submit) await outcome('technical_failure', 'fill_form');
      if (attempt === 1) await stage('login_wait');
      const seen = dialogs.length;
      submit.click();
      // A successful login leaves this page; this script then ends with it.
      const answer = await waitFor(() => {
        if (dialogs.length > seen) return 'dialog';
        if (!birthFilled && first(BIRTH_FIELDS)) return 'birth';
        return null;
      }, ANSWER_LIMIT_MS);
      if (answer === 'dialog') await outcome('technical_failure');
    }
    await outcome('technical_failure');
  }

  async function landingPage(job) {
    await ask({kind: 'phase', phase: 'list'});
    const path = job.task.mode === 'segunda-via' ? SECOND_PATH : HISTORY_PATH;
    location.assign(location.origin + path);
  }

  async function servicePage(job) {
    // A page loaded after the request: the download is already on its way.
    if (job.phase === 'download') return;
    const task = job.task;
    await ask({kind: 'phase', phase: 'list'});

    const combo = await waitFor(() => first('#CONTENT_comboBoxUC'), 30000);
    if (!combo) await outcome('technical_failure');
    const wanted = digits(task.uc);
    const option = Array.from(combo.options).find(
      (o) => wanted && (digits(o.text) === wanted || digits(o.getAttribute('value')) === wanted));
    if (!option) await outcome('technical_failure', 'uc_mismatch', await signOut());
    if (!choose(combo, option.value)) await outcome('technical_failure');

    if (task.mode === 'segunda-via') {
      if (!choose(document.querySelector('#CONTENT_cbTipoEmissao'), 'completa') ||
          !choose(document.querySelector('#CONTENT_cbMotivo'), 'ESV05')) {
        await outcome('technical_failure');
      }
    } else {
      const year = task.competence ? task.competence.slice(0, 4) : String(new Date().getFullYear());
      if (!choose(document.querySelector('#CONTENT_ddReferencia'), year)) await outcome('technical_failure');
    }

    const send = first('#CONTENT_btEnviar,#CONTENT_btnEmitir');
    if (!send) await outcome('technical_failure');
    const seen = dialogs.length;
    send.click();
    const listed = await waitFor(() => {
      if (dialogs.length > seen) return {dialog: true};
      const rows = listedRows();
      const empty = EMPTY_RE.test(normalize(bodyText()));
      return rows.length || empty ? {rows: rows, empty: empty} : null;
    }, LIST_LIMIT_MS);
    if (!listed || listed.dialog) await outcome('technical_failure');
    const rows = listed.rows;

    if (task.mode === 'segunda-via') {
      const snapshot = {
        schema_version: 1,
        source: 'equatorial_segunda_via',
        observed_at: new Date().toISOString(),
        complete: true,
        faturas: rows.map((r) => {
          const amount = r.text.match(AMOUNT_RE);
          return {referencia: r.reference, valor: amount ? amount[1] : '', vencimento: dueDate(r.text)};
        }),
      };
      await report('observation', {snapshot: snapshot, evidence: rows.length ? 'invoice_rows' : 'portal_empty_message'});
    }

    const newest = rows.map((r) => r.reference).sort().pop();
    const target = task.competence || newest;
    const chosen = rows.find((r) => r.reference === target);
    if (!chosen) await outcome('not_available', 'unknown', await signOut());

    const armed = await ask({kind: 'arm', reference: chosen.reference});
    if (!armed || armed.ok !== true) await outcome('technical_failure');
    await stage('pdf_download');
    downloadControl(chosen.row).click();

    // The portal may ask to confirm the request first.
    let confirmed = false;
    const end = Date.now() + DOWNLOAD_LIMIT_MS;
    const confirmEnd = Date.now() + CONFIRM_LIMIT_MS;
    while (Date.now() < end) {
      const state = await ask({kind: 'download_state'});
      if (!state || state.done) return;
      if (state.downloadId === null) await guard();
      if (!confirmed && state.downloadId === null && Date.now() < confirmEnd) {
        const button = first('#CONTENT_btnModal') ||
            Array.from(document.querySelectorAll('button')).find((b) => visible(b) && /^ok$/i.test(b.innerText.trim()));
        if (button) {
          confirmed = true;
          button.click();
        }
      }
      await sleep(500);
    }
    await ask({kind: 'no_download'});
  }

  async function main() {
    const answer = await ask({kind: 'job'});
    if (!answer || !answer.job) return;
    const job = answer.job;
    document.documentElement.setAttribute('data-arvendo-driving', '');
    try {
      const path = decodeURIComponent(location.pathname);
      const service = /\/SegundaVia\.aspx$|\/HistoricoFaturas\.aspx$/i.test(path);
      const login = !service && (document.querySelector(UC_FIELD) || location.pathname === '/');
      // The step this page begins is reported first, so that an outage or a
      // dialog shown here names this step rather than the previous one.
      if (service && job.phase !== 'download') await stage('invoice_list');
      if (login) await stage('login_form');
      await guard();
      if (service) return await servicePage(job);
      if (login) return await loginPage(job);
      const contas = await waitFor(
        () => Array.from(document.querySelectorAll('a')).find((a) => /^\s*contas\s*$/i.test(a.innerText)), 20000);
      if (contas) return await landingPage(job);
      await outcome('technical_failure');
    } catch (failure) {
      if (failure instanceof Stop) return;
      try {
        await outcome('technical_failure');
      } catch (ignored) {
        // the job is over either way
      }
    }
  }

  main();
})();
