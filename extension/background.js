// Service worker of the companion extension. It is the only part that talks
// to the native host: it asks the Arvendo application for the authorised
// task, opens the portal in a tab for the content script to drive, relays the
// driver's reports with the session identifier, and reports the PDF that
// Chrome downloaded after the driver armed the request.
//
// The worker may be stopped by Chrome between events, so the job lives in
// chrome.storage.session and every change goes through one queue.
'use strict';

const HOST = 'com.brunavel.arvendo';
const VERSION = chrome.runtime.getManifest().version;
// The portal is the one origin the extension is granted.
const PORTAL = new URL(chrome.runtime.getManifest().host_permissions[0].replace(/\*$/, '')).origin;

const TICKET_RE = /^[a-f0-9]{48}$/;
const POLL_MS = 3000;            // between plain task requests while waiting
const POLL_LIMIT_MS = 10 * 60 * 1000;
const MAX_ID = 2147483647;

const TEXT = {
  asking: 'Pedindo a tarefa ao aplicativo Arvendo...',
  waiting: 'Nenhuma tarefa do aplicativo no momento. Aguardando...',
  stopped_waiting: 'Nenhuma tarefa recebida. Inicie a coleta pelo aplicativo.',
  running: 'Tarefa recebida. Abrindo o portal da distribuidora...',
  reloading: 'Atualizando a extensao para a versao do aplicativo...',
  unreachable: 'O componente local do Arvendo nao respondeu. Confira Configurar Chrome no aplicativo.',
  reply_mismatch: 'Resposta local nao corresponde ao pedido.',
  refused: 'O aplicativo recusou o pedido.',
  delivered: 'PDF entregue ao aplicativo. Coleta concluida no Chrome.',
  download_refused: 'O aplicativo nao aceitou o arquivo baixado. Nenhum sucesso registrado.',
  download_failed: 'O Chrome nao concluiu o download do PDF.',
  finished: 'Consulta concluida no Chrome.',
  blocked: 'O portal exibiu bloqueio ou desafio. Coleta encerrada.',
  setup_ok: 'Extensao confirmada. Volte ao aplicativo Arvendo.',
};

// ---- native host ----

function newId() {
  const value = new Uint32Array(1);
  crypto.getRandomValues(value);
  return value[0] % (MAX_ID + 1);
}

// One request to the native host; always resolves with a reply object.
function native(message) {
  const id = newId();
  const request = Object.assign({id: id}, message);
  return new Promise((resolve) => {
    try {
      chrome.runtime.sendNativeMessage(HOST, request, (reply) => {
        if (chrome.runtime.lastError || !reply || typeof reply !== 'object' || Array.isArray(reply)) {
          resolve({ok: false, error: TEXT.unreachable});
        } else if (reply.id !== id) {
          resolve({ok: false, error: TEXT.reply_mismatch});
        } else {
          delete reply.id;
          resolve(reply);
        }
      });
    } catch (failure) {
      resolve({ok: false, error: TEXT.unreachable});
    }
  });
}

// ---- status shown on the extension's pages ----

const ports = new Set();

chrome.runtime.onConnect.addListener((port) => {
  ports.add(port);
  port.onDisconnect.addListener(() => ports.delete(port));
  port.onMessage.addListener((message) => {
    if (message && message.kind === 'launch') launch(message.ticket);
  });
  chrome.storage.session.get('status').then((stored) => {
    if (stored.status) port.postMessage(Object.assign({kind: 'status'}, stored.status));
  });
});

function say(text, state) {
  const status = {text: text, state: state || 'running'};
  chrome.storage.session.set({status: status});
  for (const port of ports) {
    try {
      port.postMessage(Object.assign({kind: 'status'}, status));
    } catch (ignored) {
      ports.delete(port);
    }
  }
}

// ---- the job, kept across restarts of the worker ----

let queue = Promise.resolve();

// Runs `change(job)` after every earlier change; a returned object replaces
// the stored job, null clears it, undefined keeps it.
function withJob(change) {
  const run = queue.then(async () => {
    const stored = await chrome.storage.session.get('job');
    const job = stored.job || null;
    const result = await change(job);
    if (result === null) await chrome.storage.session.remove('job');
    else if (result !== undefined) await chrome.storage.session.set({job: result});
    return result === undefined ? job : result;
  });
  queue = run.catch(() => {});
  return run;
}

function readJob() {
  return withJob(() => undefined);
}

async function op(job, name, fields) {
  return native(Object.assign({op: name, session: job.session}, fields || {}));
}

// ---- asking for a task ----

let pollTimer = null;
let pollUntil = 0;

async function launch(ticket) {
  if (typeof ticket === 'string' && TICKET_RE.test(ticket)) {
    await requestTask(ticket);
  } else {
    pollUntil = Date.now() + POLL_LIMIT_MS;
    await requestTask('');
  }
}

async function requestTask(ticket) {
  if (pollTimer) {
    clearTimeout(pollTimer);
    pollTimer = null;
  }
  say(TEXT.asking, 'asking');
  const message = {op: 'task', version: VERSION};
  if (ticket) message.launch = ticket;
  const reply = await native(message);
  if (reply.ok === true && typeof reply.session === 'string' && reply.task && typeof reply.task === 'object') {
    await startJob(reply.session, reply.task);
  } else if (reply.ok === true && reply.waiting === true) {
    if (!ticket && Date.now() < pollUntil) {
      say(TEXT.waiting, 'waiting');
      pollTimer = setTimeout(() => requestTask(''), POLL_MS);
    } else {
      say(ticket ? TEXT.waiting : TEXT.stopped_waiting, 'waiting');
    }
  } else if (reply.update_required === true) {
    say((reply.error || TEXT.reloading) + ' ' + TEXT.reloading, 'update');
    // The application opens the launch page again with the same ticket.
    setTimeout(() => chrome.runtime.reload(), 300);
  } else {
    say(typeof reply.error === 'string' ? reply.error : TEXT.refused, 'refused');
  }
}

async function startJob(session, task) {
  await withJob(async (job) => {
    // A later task request of the same session answers the same task.
    if (job && job.session === session) return undefined;
    // Each job gets a tab of its own: Chrome holds back a second download
    // that a page starts by itself in the same tab, so a reused tab would
    // stall every job after the first.
    if (job && job.tabId !== null) chrome.tabs.remove(job.tabId).catch(() => {});
    say(TEXT.running, 'running');
    const tab = await chrome.tabs.create({url: PORTAL + '/', active: true});
    return {
      session: session,
      task: task,
      tabId: tab.id,
      phase: 'login',
      homeVisits: 0,
      armed: false,
      downloadId: null,
      done: false,
    };
  });
}

// After a decisive report: more jobs may follow in the same run.
function afterJob(job) {
  if (job.task && job.task.continue_queue === true) {
    pollUntil = Date.now() + POLL_LIMIT_MS;
    pollTimer = setTimeout(() => requestTask(''), POLL_MS);
  }
}

// ---- the portal driver's requests ----

const DECISIVE = new Set(['outcome', 'blocked']);

async function fromDriver(message, tabId) {
  const job = await readJob();
  if (!job || job.tabId !== tabId) return {job: null};
  switch (message.kind) {
    case 'job':
      return {job: job.done ? null : {task: job.task, phase: job.phase, homeVisits: job.homeVisits}};
    case 'phase':
      await withJob((current) => {
        if (!current || current.session !== job.session) return undefined;
        current.phase = message.phase;
        if (message.phase === 'login' && message.homeVisit) current.homeVisits += 1;
        return current;
      });
      return {ok: true};
    case 'status':
      say(message.text, 'running');
      return {ok: true};
    case 'op':
      return relay(job, message);
    case 'arm': {
      const reply = await op(job, 'arm', {reference: message.reference});
      if (reply.ok === true) {
        await withJob((current) => {
          if (!current || current.session !== job.session) return undefined;
          current.armed = true;
          current.phase = 'download';
          return current;
        });
      }
      return reply;
    }
    case 'download_state': {
      const now = await readJob();
      return {done: !now || now.done, downloadId: now ? now.downloadId : null};
    }
    case 'no_download':
      return finish(job, 'outcome', {outcome: 'technical_failure'}, TEXT.download_failed);
    default:
      return {ok: false};
  }
}

async function relay(job, message) {
  if (job.done) return {ok: false, error: TEXT.refused};
  const fields = Object.assign({}, message.fields || {});
  if (DECISIVE.has(message.op)) {
    const text = message.op === 'blocked' ? TEXT.blocked : TEXT.finished;
    return finish(job, message.op, fields, text);
  }
  const reply = await op(job, message.op, fields);
  if (message.op === 'stage' && reply.ok === true && typeof message.text === 'string') say(message.text, 'running');
  return reply;
}

// Sends a decisive report once and ends the job on this side. A refused
// report leaves the job open (the driver may send a corrected one), except
// `blocked`, whose accepted reply is a refusal too.
async function finish(job, name, fields, text) {
  let reply = null;
  await withJob(async (current) => {
    if (!current || current.session !== job.session || current.done) return undefined;
    reply = await op(current, name, fields);
    if (name !== 'blocked' && reply.ok !== true) return undefined;
    current.done = true;
    say(text, name === 'blocked' ? 'blocked' : 'done');
    afterJob(current);
    return current;
  });
  return reply || {ok: false, error: TEXT.refused};
}

chrome.runtime.onMessage.addListener((message, sender, respond) => {
  if (!message || typeof message !== 'object') return false;
  if (message.kind === 'setup') {
    setupCheck(message.nonce).then(respond);
    return true;
  }
  if (!sender.tab || sender.id !== chrome.runtime.id) return false;
  if (!sender.url || new URL(sender.url).origin !== PORTAL) return false;
  fromDriver(message, sender.tab.id).then(respond, () => respond({ok: false}));
  return true;
});

// ---- downloads ----

function originOf(url) {
  try {
    return new URL(url).origin;
  } catch (invalid) {
    return '';
  }
}

chrome.downloads.onCreated.addListener((item) => {
  withJob((job) => {
    if (!job || job.done || !job.armed || job.downloadId !== null) return undefined;
    job.downloadId = item.id;
    return job;
  }).then((job) => {
    if (job && job.downloadId === item.id && item.state === 'complete') deliver(item.id);
  });
});

chrome.downloads.onChanged.addListener((delta) => {
  if (!delta.state) return;
  readJob().then((job) => {
    if (!job || job.done || job.downloadId !== delta.id) return;
    if (delta.state.current === 'complete') deliver(delta.id);
    else if (delta.state.current === 'interrupted') {
      finish(job, 'outcome', {outcome: 'technical_failure'}, TEXT.download_failed);
    }
  });
});

// Reports Chrome's record of the finished download; the application checks
// it (origin, size, file) before it accepts the PDF.
async function deliver(downloadId) {
  const job = await readJob();
  if (!job || job.done || job.downloadId !== downloadId) return;
  const [item] = await chrome.downloads.search({id: downloadId});
  if (!item) return;
  const record = {
    id: item.id,
    size: item.fileSize,
    state: item.state,
    danger: item.danger,
    filename: item.filename,
    started_at: item.startTime,
    source_origin: originOf(item.finalUrl || item.url),
  };
  const closed = await signOut(job.tabId);
  const reply = await finish(job, 'download', {download: record, session_closed: closed}, TEXT.delivered);
  // Nothing else will come for this request: end the job plainly.
  if (reply.ok !== true) await finish(job, 'outcome', {outcome: 'technical_failure'}, TEXT.download_refused);
}

// Asks the driver to leave the portal session; false when it could not.
async function signOut(tabId) {
  try {
    const answer = await chrome.tabs.sendMessage(tabId, {kind: 'sign_out'});
    return answer === true;
  } catch (gone) {
    return false;
  }
}

// ---- guided setup ----

async function setupCheck(nonce) {
  if (typeof nonce !== 'string' || !/^[a-f0-9]{64}$/.test(nonce)) {
    return {ok: false, error: 'Endereco de verificacao invalido.'};
  }
  const reply = await native({op: 'setup_check', nonce: nonce, version: VERSION});
  if (reply.ok === true && reply.nonce === nonce) return {ok: true, text: TEXT.setup_ok};
  return {ok: false, error: typeof reply.error === 'string' ? reply.error : TEXT.refused};
}
