// Service worker of the companion extension. It is the only part that talks
// to the native host: it asks the Arvendo application for the authorised
// task, opens the portal in a tab for the content script to drive, relays the
// driver's reports with the session identifier, and reports the PDF that the
// job's own tab downloaded after the driver armed the request.
//
// Chrome stops this worker whenever it likes (between events, or in the
// middle of a job), so nothing it needs lives in memory: the job, the
// decisive report still to be delivered and the polling between jobs are kept
// in chrome.storage.session, every change goes through one queue, and every
// start of the worker (an event, an alarm, the browser's start) resumes them.
'use strict';

const HOST = 'com.brunavel.arvendo';
const VERSION = chrome.runtime.getManifest().version;
// The portal is the one origin the extension is granted.
const PORTAL_PATTERN = chrome.runtime.getManifest().host_permissions[0];
const PORTAL = new URL(PORTAL_PATTERN.replace(/\*$/, '')).origin;

const TICKET_RE = /^[a-f0-9]{48}$/;
const POLL_MS = 3000;                    // between plain task requests while waiting
const POLL_LIMIT_MS = 10 * 60 * 1000;
const RETRY_MS = [1000, 2000, 3000, 5000];  // between deliveries of a report that did not arrive
const REPORT_LIMIT_MS = 2 * 60 * 1000;   // a report undelivered for this long is given up
const OP_TRIES = 3;                      // deliveries of a report that decides nothing
const MAX_REQUESTS = 50;                 // portal requests remembered while armed
const WAKE_ALARM = 'arvendo-wake';
// While a job runs the application hears from the extension at least this
// often: a job it no longer hears from ends as a failed local link, so a
// report that can never be delivered does not hold the job for its full time.
const PING_MS = 15000;
const PING_ALARM = 'arvendo-ping';
const JOB_LIMIT_MS = 30 * 60 * 1000;     // the application's session ends by then
const MAX_ID = 2147483647;
// Replies of the native host that say the request did not reach the
// application, or its answer did not come back.
const NOT_DELIVERED = new Set(['app_timeout', 'session_unavailable', 'local_connection_failed']);

const TEXT = {
  asking: 'Pedindo a tarefa ao aplicativo Arvendo...',
  waiting: 'Nenhuma tarefa do aplicativo no momento. Aguardando...',
  stopped_waiting: 'Nenhuma tarefa recebida. Inicie a coleta pelo aplicativo.',
  running: 'Tarefa recebida. Abrindo o portal da distribuidora...',
  reloading: 'Atualizando a extensao para a versao do aplicativo...',
  unreachable: 'O componente local do Arvendo nao respondeu. Confira Configurar Chrome no aplicativo.',
  reply_mismatch: 'Resposta local nao corresponde ao pedido.',
  refused: 'O aplicativo recusou o pedido.',
  resending: 'Reenviando o resultado ao aplicativo Arvendo...',
  delivered: 'PDF entregue ao aplicativo. Coleta concluida no Chrome.',
  download_refused: 'O aplicativo nao aceitou o arquivo baixado. Nenhum sucesso registrado.',
  download_failed: 'O Chrome nao concluiu o download do PDF.',
  ambiguous: 'Mais de um download pode ser a fatura desta tarefa; nenhum foi entregue ao aplicativo.',
  finished: 'Consulta concluida no Chrome.',
  blocked: 'O portal exibiu bloqueio ou desafio. Coleta encerrada.',
  setup_ok: 'Extensao confirmada. Volte ao aplicativo Arvendo.',
};

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---- native host ----

function newId() {
  const value = new Uint32Array(1);
  crypto.getRandomValues(value);
  return value[0] % (MAX_ID + 1);
}

// One request to the native host; always resolves with a reply object. A
// reply that never came is marked `lost`.
function native(message) {
  const id = newId();
  const request = Object.assign({id: id}, message);
  return new Promise((resolve) => {
    try {
      chrome.runtime.sendNativeMessage(HOST, request, (reply) => {
        if (chrome.runtime.lastError || !reply || typeof reply !== 'object' || Array.isArray(reply)) {
          resolve({ok: false, error: TEXT.unreachable, lost: true});
        } else if (reply.id !== id) {
          resolve({ok: false, error: TEXT.reply_mismatch, lost: true});
        } else {
          delete reply.id;
          resolve(reply);
        }
      });
    } catch (failure) {
      resolve({ok: false, error: TEXT.unreachable, lost: true});
    }
  });
}

// True when the application may not have seen the request or its answer was
// lost on the way: the same request may be sent again.
function undelivered(reply) {
  return reply.ok !== true && (reply.lost === true || NOT_DELIVERED.has(reply.error_code));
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

// Changes the job of `session` only, while it is still running.
function withRunningJob(session, change) {
  return withJob((job) => (job && job.session === session && !job.done ? change(job) : undefined));
}

async function op(job, name, fields) {
  return native(Object.assign({op: name, session: job.session}, fields || {}));
}

// A report that decides nothing, sent again (a few times) when it did not
// arrive. `uncertain` tells whether an earlier one may have arrived unseen.
async function send(job, name, fields) {
  let reply;
  for (let attempt = 1; attempt <= OP_TRIES; attempt++) {
    reply = await op(job, name, fields);
    if (!undelivered(reply)) return {reply: reply, uncertain: attempt > 1};
    if (attempt < OP_TRIES) await sleep(RETRY_MS[0]);
  }
  return {reply: reply, uncertain: true};
}

// ---- waking up ----

// Chrome may stop the worker before a timer fires; the alarm starts it again
// (an unpacked extension's alarms may be as short as a second).
function wakeIn(ms) {
  chrome.alarms.create(WAKE_ALARM, {when: Date.now() + ms});
}

// Picks up whatever was under way when the worker last stopped.
async function resume() {
  const stored = await chrome.storage.session.get(['job', 'poll']);
  const job = stored.job;
  if (job && !job.done) {
    if (job.report) deliverReport();
    else if (job.downloadId !== null) followDownload(job.downloadId);
    if (!(await chrome.alarms.get(PING_ALARM))) pingLater();
  }
  if (stored.poll) schedulePoll(0);
}

chrome.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === WAKE_ALARM) resume();
  else if (alarm.name === PING_ALARM) ping();
});

// ---- signs of life while a job runs ----

function pingLater() {
  chrome.alarms.create(PING_ALARM, {when: Date.now() + PING_MS});
}

async function ping() {
  const job = await readJob();
  if (!job || job.done || Date.now() - (job.startedAt || 0) > JOB_LIMIT_MS) return;
  const reply = await op(job, 'ping');
  // A refusal means the application has ended this job's session.
  if (reply.ok !== true && !undelivered(reply)) return;
  pingLater();
}
chrome.runtime.onStartup.addListener(() => resume());
chrome.runtime.onInstalled.addListener(() => resume());

// ---- asking for a task ----

let pollTimer = null;
let polling = false;

async function launch(ticket) {
  if (typeof ticket === 'string' && TICKET_RE.test(ticket)) {
    await requestTask(ticket);
  } else {
    await startPolling(0);
  }
}

// Plain task requests every few seconds until a task comes or the limit.
async function startPolling(delay) {
  await chrome.storage.session.set({poll: {until: Date.now() + POLL_LIMIT_MS}});
  schedulePoll(delay);
}

function schedulePoll(delay) {
  if (pollTimer) clearTimeout(pollTimer);
  pollTimer = setTimeout(pollOnce, delay);
  wakeIn(delay + POLL_MS);
}

async function pollOnce() {
  pollTimer = null;
  if (polling) return;
  const {poll} = await chrome.storage.session.get('poll');
  if (!poll) return;
  if (Date.now() >= poll.until) {
    await chrome.storage.session.remove('poll');
    say(TEXT.stopped_waiting, 'waiting');
    return;
  }
  polling = true;
  try {
    await requestTask('');
  } finally {
    polling = false;
  }
}

async function requestTask(ticket) {
  say(TEXT.asking, 'asking');
  const message = {op: 'task', version: VERSION};
  if (ticket) message.launch = ticket;
  const reply = await native(message);
  const {poll} = await chrome.storage.session.get('poll');
  if (reply.ok === true && typeof reply.session === 'string' && reply.task && typeof reply.task === 'object') {
    await chrome.storage.session.remove('poll');
    await startJob(reply.session, reply.task);
  } else if (reply.update_required === true) {
    say((reply.error || TEXT.reloading) + ' ' + TEXT.reloading, 'update');
    // The application opens the launch page again with the same ticket.
    setTimeout(() => chrome.runtime.reload(), 300);
  } else if (!ticket && poll) {
    // Between jobs nothing ends the wait but a task or the limit.
    say(reply.ok === true && reply.waiting === true ? TEXT.waiting : reply.error || TEXT.refused, 'waiting');
    schedulePoll(POLL_MS);
  } else if (reply.ok === true && reply.waiting === true) {
    say(TEXT.waiting, 'waiting');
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
      tabs: [tab.id],        // the job's tab and the pop-ups it opened
      phase: 'login',
      homeVisits: 0,
      lastVisit: '',
      arming: false,
      armed: false,
      armedAt: 0,
      requests: [],          // portal navigations seen since the request was armed
      downloadId: null,
      report: null,          // the decisive report until it is delivered
      done: false,
      startedAt: Date.now(),
    };
  });
  pingLater();
}

// ---- the portal driver's requests ----

async function fromDriver(message, tabId) {
  const job = await readJob();
  if (!job || job.tabId !== tabId) return {job: null};
  switch (message.kind) {
    case 'job':
      return {job: job.done || job.report ? null : {task: job.task, phase: job.phase, homeVisits: job.homeVisits}};
    case 'phase':
      await withRunningJob(job.session, (current) => {
        current.phase = message.phase;
        // Counted once per page, however often a restarted worker is asked.
        if (message.phase === 'login' && message.homeVisit && message.visit !== current.lastVisit) {
          current.homeVisits += 1;
          current.lastVisit = message.visit;
        }
        return current;
      });
      return {ok: true};
    case 'status':
      say(message.text, 'running');
      return {ok: true};
    case 'op':
      return relay(job, message);
    case 'arm':
      return arm(job, message.reference);
    case 'download_state': {
      const now = await readJob();
      return {done: !now || now.done || now.report !== null, downloadId: now ? now.downloadId : null};
    }
    case 'no_download':
      await decide(job.session, 'outcome', {outcome: 'technical_failure'}, TEXT.download_failed, 'done');
      return {ok: true};
    default:
      return {ok: false};
  }
}

async function relay(job, message) {
  if (job.done || job.report) return {ok: false, error: TEXT.refused};
  const fields = Object.assign({}, message.fields || {});
  if (message.op === 'outcome') {
    await decide(job.session, 'outcome', fields, TEXT.finished, 'done');
    return {ok: true};
  }
  if (message.op === 'blocked') {
    await decide(job.session, 'blocked', fields, TEXT.blocked, 'blocked');
    return {ok: true};
  }
  const {reply} = await send(job, message.op, fields);
  if (message.op === 'stage' && reply.ok === true && typeof message.text === 'string') say(message.text, 'running');
  return reply;
}

// Arms the download request. An `arm` may have reached the application
// unseen (its answer lost, or this worker stopped while it was on its way):
// the application then refuses the repeat, and the request counts as armed.
// The application still checks the download against its own record.
async function arm(job, reference) {
  if (job.armed) return {ok: true};
  let uncertain = job.arming;
  await withRunningJob(job.session, (current) => {
    current.arming = true;
    return current;
  });
  const sent = await send(job, 'arm', {reference: reference});
  let reply = sent.reply;
  uncertain = uncertain || sent.uncertain;
  if (reply.ok !== true && uncertain && !undelivered(reply)) reply = {ok: true};
  if (reply.ok === true) {
    await withRunningJob(job.session, (current) => {
      current.armed = true;
      current.armedAt = Date.now();
      current.requests = [];
      current.phase = 'download';
      return current;
    });
  }
  return reply;
}

// ---- decisive reports: kept until delivered ----

// Records the job's decisive report (the first one wins) and delivers it.
async function decide(session, name, fields, text, state) {
  await withRunningJob(session, (current) => {
    if (current.report) return undefined;
    current.report = {op: name, fields: fields, text: text, state: state, since: Date.now(), attempts: 0,
                      uncertain: false};
    return current;
  });
  deliverReport();
}

let reporting = false;

// Sends the pending report until the application answers it, or until it
// has been undeliverable for REPORT_LIMIT_MS. Repeats are safe: the
// application takes a repeated download and a repeated outcome as the same.
async function deliverReport() {
  if (reporting) return;
  reporting = true;
  try {
    for (;;) {
      const job = await readJob();
      if (!job || job.done || !job.report) return;
      const report = job.report;
      const reply = await op(job, report.op, report.fields);
      if (undelivered(reply) && Date.now() < report.since + REPORT_LIMIT_MS) {
        const wait = RETRY_MS[Math.min(report.attempts, RETRY_MS.length - 1)];
        await withRunningJob(job.session, (current) => {
          if (!current.report || current.report.since !== report.since) return undefined;
          current.report.attempts += 1;
          current.report.uncertain = true;
          return current;
        });
        say(TEXT.resending, 'running');
        wakeIn(wait + 1000);
        await sleep(wait);
        continue;
      }
      await settle(job.session, report, reply);
    }
  } finally {
    reporting = false;
    // A report decided while this loop was ending is not left behind.
    readJob().then((job) => {
      if (job && !job.done && job.report) deliverReport();
    });
  }
}

// What the application's answer to the pending report makes of the job.
async function settle(session, report, reply) {
  await withRunningJob(session, (current) => {
    if (!current.report || current.report.since !== report.since) return undefined;
    // `blocked` is accepted with a refusal; a refused repeat of a report that
    // may have arrived unseen means the application already has one (or
    // moved on to another task).
    const answered = !undelivered(reply);
    const accepted = reply.ok === true || report.op === 'blocked' || (answered && report.uncertain);
    if (accepted) {
      current.done = true;
      say(report.text, report.state);
      afterJob(current);
    } else if (!answered) {
      current.done = true;
      say(typeof reply.error === 'string' ? reply.error : TEXT.unreachable, 'refused');
      afterJob(current);
    } else if (report.op === 'download') {
      // Nothing else will come for this request: end the job plainly.
      current.report = {op: 'outcome', fields: {outcome: 'technical_failure'}, text: TEXT.download_refused,
                        state: 'done', since: Date.now(), attempts: 0, uncertain: false};
    } else {
      // A refused outcome leaves the job open; nothing more is sent for it.
      current.report = null;
      say(typeof reply.error === 'string' ? reply.error : TEXT.refused, 'refused');
    }
    return current;
  });
}

// After a decisive report: more jobs may follow in the same run.
function afterJob(job) {
  if (job.task && job.task.continue_queue === true) startPolling(POLL_MS);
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

// ---- downloads: only the one the job's own tab caused ----
//
// Chrome's download record names no tab. What ties a download to the job is
// the navigation that caused it: while the request is armed the worker notes
// every portal navigation with its tab, and a download is the job's when its
// URL was navigated to by the job's tab (or a pop-up it opened) and by no
// other tab. A download from any other tab is left alone; a second candidate
// from the job's tab, or one that another tab shares, ends the job with a
// failure instead of a guess.

chrome.webRequest.onBeforeRequest.addListener((details) => {
  withJob((job) => {
    if (!job || job.done || job.report || !job.armed) return undefined;
    job.requests = job.requests.slice(-(MAX_REQUESTS - 1));
    job.requests.push({url: details.url, tabId: details.tabId});
    return job;
  });
}, {urls: [PORTAL_PATTERN], types: ['main_frame', 'sub_frame', 'other']});

// A pop-up or new tab that a page of the job opened (window.open, a link
// with a target) is the job's too. Chrome's tab opener is not proof: a tab
// opened from elsewhere may inherit the active tab as its opener.
chrome.webNavigation.onCreatedNavigationTarget.addListener((details) => {
  withJob((job) => {
    if (!job || job.done || !job.tabs.includes(details.sourceTabId) || job.tabs.includes(details.tabId)) {
      return undefined;
    }
    job.tabs.push(details.tabId);
    return job;
  });
});

chrome.downloads.onCreated.addListener((item) => {
  let verdict = 'other';
  withJob(async (job) => {
    if (!job || job.done || job.report || !job.armed) return undefined;
    const mine = [];
    const others = [];
    for (const request of job.requests) {
      if (request.url === item.url) (job.tabs.includes(request.tabId) ? mine : others).push(request);
    }
    if (mine.length === 0) {
      // Another tab's download uses up the navigation that caused it.
      if (others.length) job.requests.splice(job.requests.indexOf(others[0]), 1);
      return others.length ? job : undefined;
    }
    if (others.length || job.downloadId !== null) {
      verdict = 'ambiguous';
      return undefined;
    }
    job.requests.splice(job.requests.indexOf(mine[0]), 1);
    job.downloadId = item.id;
    verdict = 'mine';
    return job;
  }).then((job) => {
    if (verdict === 'ambiguous') {
      decide(job.session, 'outcome', {outcome: 'technical_failure'}, TEXT.ambiguous, 'done');
    } else if (verdict === 'mine' && item.state === 'complete') {
      deliver(item.id);
    }
  });
});

chrome.downloads.onChanged.addListener((delta) => {
  if (!delta.state) return;
  readJob().then((job) => {
    if (!job || job.done || job.report || job.downloadId !== delta.id) return;
    if (delta.state.current === 'complete') deliver(delta.id);
    else if (delta.state.current === 'interrupted') {
      decide(job.session, 'outcome', {outcome: 'technical_failure'}, TEXT.download_failed, 'done');
    }
  });
});

// The job's download as Chrome has it now (after a restart of the worker,
// whose events may have been missed).
async function followDownload(downloadId) {
  const [item] = await chrome.downloads.search({id: downloadId});
  if (item && item.state === 'complete') deliver(downloadId);
  else if (item && item.state === 'interrupted') {
    const job = await readJob();
    if (job && job.downloadId === downloadId) {
      decide(job.session, 'outcome', {outcome: 'technical_failure'}, TEXT.download_failed, 'done');
    }
  }
}

function originOf(url) {
  try {
    return new URL(url).origin;
  } catch (invalid) {
    return '';
  }
}

const delivering = new Set();

// Reports Chrome's record of the finished download; the application checks
// it (origin, size, file) before it accepts the PDF.
async function deliver(downloadId) {
  if (delivering.has(downloadId)) return;
  delivering.add(downloadId);
  try {
    const job = await readJob();
    if (!job || job.done || job.report || job.downloadId !== downloadId) return;
    const [item] = await chrome.downloads.search({id: downloadId});
    if (!item || item.state !== 'complete') return;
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
    await decide(job.session, 'download', {download: record, session_closed: closed}, TEXT.delivered, 'done');
  } finally {
    delivering.delete(downloadId);
  }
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

// Every start of the worker picks up what was under way.
resume();
