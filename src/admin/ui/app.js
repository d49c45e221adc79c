// The administration page: one single-page application over the JSON API.
//
// Loaded after i18n.js and the dictionaries (t, tServer, N_, tbLang). Draws
// everything into the element #app with the builder `h`; nothing that comes
// from the server is ever parsed as markup. All state lives in `state` and a
// few view-local records; everything runs on the page's one thread.
'use strict';

const POLL_MS = 1500;
const DASH_MS = 2000;
const MAX_LOGS = 5000;
// Rows of the Activity view drawn at once; older ones are a page away.
const PAGE_ROWS = 100;

const VIEWS = [
  ['overview', N_('Overview')],
  ['dashboard', N_('Dashboard')],
  ['servers', N_('Servers')],
  ['accounts', N_('Accounts')],
  ['security', N_('Security')],
  ['logs', N_('Activity')],
  ['settings', N_('Settings')],
];

const PERMS = [
  ['read', N_('Download')],
  ['write', N_('Upload')],
  ['delete', N_('Delete')],
  ['list', N_('List')],
];

const EVENTS = {
  listening: N_('Listening'),
  stopped: N_('Servers stopped'),
  stopping: N_('Shutting down'),
  start_failed: N_('Start failed'),
  server_failed: N_('Server failed'),
  config_saved: N_('Settings saved'),
  api_token_created: N_('API token created'),
  api_token_revoked: N_('API token revoked'),
  api_token_used: N_('API token used'),
  api_token_failed: N_('Wrong API token'),
  log_not_saved: N_('Activity log not saved'),
  hook_failed: N_('Webhook failed'),
  hook_dropped: N_('Webhook events dropped'),
  command_done: N_('Command finished'),
  command_failed: N_('Command failed'),
  command_dropped: N_('Command runs dropped'),
  connect: N_('Connected'),
  disconnect: N_('Disconnected'),
  disconnect_forced: N_('Disconnected by the administrator'),
  login: N_('Signed in'),
  login_failed: N_('Sign-in failed'),
  idle_timeout: N_('Session closed (idle)'),
  keepalive_timeout: N_('Session closed (peer not answering)'),
  upload: N_('Upload'),
  download: N_('Download'),
  upload_failed: N_('Upload failed'),
  download_failed: N_('Download failed'),
  mkdir: N_('Folder created'),
  delete: N_('Deleted'),
  rename: N_('Renamed'),
  denied: N_('Denied'),
  refused: N_('Connection refused'),
  blocked: N_('Address blocked'),
  unblocked: N_('Address unblocked'),
  home_unavailable: N_('Home folder unavailable'),
  admin_login: N_('Administrator signed in'),
  admin_login_failed: N_('Administrator sign-in failed'),
  admin_listening: N_('Administration page ready'),
};

const state = {
  view: 'overview',
  desktop: false,
  status: null,
  config: null,
  savedUsers: new Set(),
  dirty: false,
  notice: null, // { text, good }
  blocked: [],
  logs: [],
  lastLogId: 0,
  logFilter: '',
  logProblemsOnly: false,
  logPaused: false,
  logPage: 0,
  logAnchor: null, // while paging back: the id of the newest entry paged through
  // The refused save's messages, each placed at the setting it is about:
  // { path, view, label, text }. Kept across views until edited or saved.
  problems: [],
  refresh: null,
  timer: null,
  ticking: false,
  // Not in the record of the design, needed to keep requests of an ended
  // sign-in from touching the next one.
  session: 0,
  loginShown: false,
};

// ---------------------------------------------------------------------------
// Display rules

function toNumber(v) {
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : 0;
}

function fmtNum(n) {
  const v = toNumber(n);
  if (tbLang.active === 'en') return String(v);
  return new Intl.NumberFormat(tbLang.locale).format(v);
}

function fmtBytes(n) {
  let v = toNumber(n);
  if (Math.abs(v) < 1024) return fmtNum(v) + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let u = -1;
  while ((Math.abs(v) >= 1024 || u < 0) && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = Math.abs(v) < 10 ? 1 : 0;
  let text;
  if (tbLang.active === 'en') text = v.toFixed(digits);
  else {
    text = new Intl.NumberFormat(tbLang.locale, {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
    }).format(v);
  }
  return text + ' ' + units[u];
}

function parseTime(s) {
  if (typeof s !== 'string' || !s) return null;
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? null : d;
}

function fmtTime(s) {
  const d = parseTime(s);
  if (!d) return typeof s === 'string' ? s : '';
  return new Intl.DateTimeFormat(tbLang.locale, {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).format(d);
}

function fmtDateTime(s) {
  const d = parseTime(s);
  if (!d) return typeof s === 'string' ? s : '';
  return new Intl.DateTimeFormat(tbLang.locale, {
    year: 'numeric', month: 'short', day: 'numeric',
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).format(d);
}

// A moment for a short line: the time of day when it is today, else the
// date and time.
function fmtSince(s) {
  const d = parseTime(s);
  if (!d) return fmtDateTime(s);
  return d.toDateString() === new Date().toDateString() ? fmtTime(s) : fmtDateTime(s);
}

function eventLabel(name) {
  const n = String(name == null ? '' : name);
  if (Object.prototype.hasOwnProperty.call(EVENTS, n)) return t(EVENTS[n]);
  return n.replace(/_/g, ' ');
}

// Removes count items from list at index, in place (the array others hold
// stays the same one).
function removeItems(list, index, count) {
  list.copyWithin(index, index + count);
  list.length -= count;
}

function present(v) {
  return v !== undefined && v !== null && v !== '';
}

function eventDetails(attrs) {
  const a = attrs || {};
  const parts = [];
  if (present(a.path)) {
    let p = String(a.path);
    if (present(a.op)) p = String(a.op) + ' ' + p;
    if (present(a.target)) p += ' → ' + String(a.target);
    parts.push(p);
  }
  if (present(a.bytes)) parts.push(fmtBytes(a.bytes));
  if (present(a.address)) parts.push(String(a.address));
  if (present(a.token)) parts.push(String(a.token));
  if (present(a.url)) parts.push(String(a.url));
  if (present(a.reason)) parts.push(String(tServer(String(a.reason))));
  if (present(a.minutes)) parts.push(t('for {n} min', { n: fmtNum(a.minutes) }));
  if (present(a.error)) parts.push(String(tServer(String(a.error))));
  return parts.join(' · ');
}

function protoLabel(p) {
  return p ? String(p).toUpperCase() : '';
}

// ---------------------------------------------------------------------------
// The element builder

function appendChildren(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) appendChildren(el, c);
    else if (typeof Node !== 'undefined' && c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

function h(tag, props, ...children) {
  const el = document.createElement(tag);
  let value;
  let hasValue = false;
  for (const [k, v] of Object.entries(props || {})) {
    if (k.startsWith('on') && typeof v === 'function') {
      el.addEventListener(k.slice(2).toLowerCase(), v);
    } else if (k === 'class') {
      const c = Array.isArray(v) ? v.filter(Boolean).join(' ') : v;
      if (c) el.className = c;
    } else if (k === 'value') {
      value = v;
      hasValue = true;
    } else if (v === undefined || v === null || v === false) {
      continue;
    } else if (k in el && !k.includes('-')) {
      el[k] = v;
    } else {
      el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  appendChildren(el, children);
  if (hasValue && value !== undefined && value !== null) el.value = value;
  return el;
}

// ---------------------------------------------------------------------------
// API client

class SignedOut extends Error {
  constructor() {
    super('signed out');
    this.signedOut = true;
  }
}

async function api(method, path, body) {
  const init = { method, credentials: 'same-origin', headers: {} };
  if (method !== 'GET') {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body === undefined ? {} : body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new Error(t('The server did not answer.'));
  }
  let data = null;
  const type = (res.headers.get('Content-Type') || '').toLowerCase();
  if (type.includes('json')) {
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
  }
  if (res.status === 401 && path !== '/api/login') {
    if (!state.loginShown) {
      const polling = state.timer !== null;
      showLogin(polling ? t('Your session ended. Sign in again.') : '');
    }
    throw new SignedOut();
  }
  if (!res.ok) {
    let msg;
    const raw = data && typeof data.error === 'string' && data.error ? data.error : '';
    if (raw) msg = tServer(raw);
    else msg = res.statusText || t('Request failed');
    const err = new Error(msg);
    err.serverText = raw;
    throw err;
  }
  return data;
}

// ---------------------------------------------------------------------------
// Start, sign-in, polling

function root() {
  return document.getElementById('app');
}

async function start() {
  try {
    const app = await api('GET', '/api/app');
    state.desktop = !!(app && app.desktop);
    state.status = await api('GET', '/api/status');
    await enter();
  } catch (e) {
    if (!e.signedOut) showLogin(e.message);
  }
}

async function enter() {
  const cfg = await api('GET', '/api/config');
  adoptConfig(cfg);
  state.loginShown = false;
  state.session++;
  state.logs = [];
  state.lastLogId = 0;
  renderShell();
  startPolling();
}

function startPolling() {
  stopPolling();
  state.timer = setInterval(tick, POLL_MS);
  tick();
}

function stopPolling() {
  if (state.timer !== null) clearInterval(state.timer);
  state.timer = null;
}

async function tick() {
  if (state.ticking || state.timer === null || document.hidden) return;
  state.ticking = true;
  const session = state.session;
  try {
    const [status, logs, blocked] = await Promise.all([
      api('GET', '/api/status'),
      api('GET', '/api/logs?after=' + encodeURIComponent(String(state.lastLogId))),
      api('GET', '/api/blocked'),
    ]);
    if (session !== state.session) return;
    state.status = status;
    state.blocked = (blocked && blocked.blocked) || [];
    const entries = (logs && logs.entries) || [];
    if (entries.length) {
      for (const e of entries) state.logs.push(e);
      state.lastLogId = entries[entries.length - 1].id;
      if (state.logs.length > MAX_LOGS) removeItems(state.logs, 0, state.logs.length - MAX_LOGS);
    }
    if (state.refresh) state.refresh();
  } catch (e) {
    // The next poll tries again; a 401 has already shown the sign-in form.
  } finally {
    state.ticking = false;
  }
}

function showLogin(message) {
  state.session++;
  stopPolling();
  stopDash();
  state.refresh = null;
  state.loginShown = true;
  const banner = h('div', { class: 'banner bad', role: 'alert', hidden: !message }, message || '');
  const password = h('input', {
    type: 'password', name: 'password', autocomplete: 'current-password',
    class: 'input', id: 'login-password',
  });
  const button = h('button', { type: 'submit', class: 'btn primary wide' }, t('Sign in'));
  const form = h('form', {
    class: 'login-card',
    onsubmit: async (ev) => {
      ev.preventDefault();
      button.disabled = true;
      try {
        const status = await api('POST', '/api/login', { password: password.value });
        state.status = status;
        await enter();
      } catch (e) {
        button.disabled = false;
        if (e.signedOut) return;
        banner.textContent = e.message;
        banner.hidden = false;
        password.focus();
        password.select();
      }
    },
  },
  h('div', { class: 'login-brand' }, h('span', { class: 'logo', 'aria-hidden': 'true' }), 'Fellgate'),
  h('p', { class: 'muted' }, t('Sign in with the administrator password.')),
  banner,
  h('label', { class: 'field' }, h('span', { class: 'field-label' }, t('Password')), password),
  button);
  root().replaceChildren(h('div', { class: 'login-page' }, form));
  password.focus();
}

async function signOut() {
  if (state.dirty && !window.confirm(t('Discard the changes you have not saved?'))) return;
  try {
    await api('POST', '/api/logout');
  } catch (e) {
    // Signed out either way.
  }
  state.dirty = false;
  state.logs = [];
  state.lastLogId = 0;
  showLogin('');
}

// ---------------------------------------------------------------------------
// Working copy

function adoptConfig(cfg) {
  const c = cfg && typeof cfg === 'object' ? cfg : {};
  for (const k of ['servers', 'users', 'hooks', 'commands']) {
    c[k] = Array.isArray(c[k]) ? c[k].filter((x) => x && typeof x === 'object') : [];
  }
  for (const u of c.users) if (!Array.isArray(u.permissions)) u.permissions = [];
  if (!c.security || typeof c.security !== 'object') c.security = { allow: [], deny: [] };
  if (!Array.isArray(c.security.allow)) c.security.allow = [];
  if (!Array.isArray(c.security.deny)) c.security.deny = [];
  if (!c.security.ban_escalation || typeof c.security.ban_escalation !== 'object') {
    c.security.ban_escalation = { ban_multiplier: 1, ban_max_minutes: 0, ban_memory_hours: 0 };
  }
  if (!c.log || typeof c.log !== 'object') c.log = {};
  for (const x of c.hooks) if (!Array.isArray(x.events)) x.events = [];
  for (const x of c.commands) {
    if (!Array.isArray(x.events)) x.events = [];
    if (!Array.isArray(x.args)) x.args = [];
  }
  state.config = c;
  state.savedUsers = new Set(c.users.map((u) => u.username));
  state.dirty = false;
}

function touch() {
  state.dirty = true;
  for (const el of document.querySelectorAll('.unsaved')) el.textContent = t('Unsaved changes');
  // The messages of a refused save stay until their own settings change.
  if (state.notice && state.notice.problems) return;
  state.notice = null;
  for (const el of document.querySelectorAll('.notice')) el.hidden = true;
}

function setText(obj, key, value) {
  if (value === '') delete obj[key];
  else obj[key] = value;
}

function parseWhole(text) {
  const s = String(text).trim();
  if (s === '') return 0;
  const n = Number(s);
  return Number.isFinite(n) ? Math.trunc(n) : 0;
}

function splitList(text, separators) {
  return String(text).split(separators).map((s) => s.trim()).filter((s) => s !== '');
}

// ---------------------------------------------------------------------------
// Building blocks

// Marks el as the control (or card) of the setting at path, as the server
// names it in a refusal ("servers[1].port").
function at(path, el) {
  el.setAttribute('data-path', path);
  return el;
}

function icon(name) {
  return h('span', { class: 'icon icon-' + name, 'aria-hidden': 'true' });
}

function pageHead(title, subtitle) {
  return h('header', { class: 'page-head' },
    h('h1', {}, title),
    subtitle ? h('p', { class: 'muted lead' }, subtitle) : null);
}

function panel(title, ...body) {
  return h('section', { class: 'panel' }, title ? h('h2', { class: 'panel-title' }, title) : null, body);
}

function banner(kind, text, extra) {
  return h('div', { class: 'banner ' + kind, role: kind === 'bad' ? 'alert' : null }, text, extra || null);
}

function pill(kind, text, title) {
  return h('span', { class: 'pill ' + kind, title: title || null }, text);
}

function hint(text) {
  return h('p', { class: 'hint' }, text);
}

// A labelled control: the label, then the control with its hint below it.
function field(label, control, hintText, cls) {
  return h('label', { class: ['field', cls] },
    h('span', { class: 'field-label' }, label),
    h('span', { class: 'field-body' }, control, hintText ? h('span', { class: 'hint' }, hintText) : null));
}

function check(label, checked, onchange, extra) {
  return h('label', { class: 'check' },
    h('input', { type: 'checkbox', checked: !!checked, onchange: (e) => onchange(e.target.checked) }),
    h('span', {}, label), extra || null);
}

function textInput(obj, key, opts) {
  const o = opts || {};
  return h('input', {
    type: o.type || 'text', class: ['input', o.mono ? 'mono' : null], value: obj[key] == null ? '' : String(obj[key]),
    placeholder: o.placeholder || null, maxlength: o.maxlength || null,
    autocomplete: o.autocomplete || 'off',
    oninput: (e) => {
      if (o.keepEmpty) obj[key] = e.target.value;
      else setText(obj, key, e.target.value);
      touch();
      if (o.after) o.after(e.target.value);
    },
  });
}

// A whole-number field. opts: min, max (clamp), emptyZero (0 shows as empty),
// removeZero (0 or empty removes the key), optional (empty removes the key
// so that the server's default applies, while 0 is kept as a value),
// placeholder.
function numberInput(obj, key, opts) {
  const o = opts || {};
  const show = () => {
    const v = obj[key];
    if (v === undefined || v === null) return '';
    if ((o.emptyZero || o.removeZero) && v === 0) return '';
    return String(v);
  };
  const input = h('input', {
    type: 'number', class: 'input num-input', inputmode: 'numeric', step: 1,
    min: o.min != null ? o.min : null, max: o.max != null ? o.max : null,
    placeholder: o.placeholder || null, value: show(),
    oninput: (e) => {
      if (o.optional && String(e.target.value).trim() === '') {
        delete obj[key];
        touch();
        return;
      }
      let n = parseWhole(e.target.value);
      if (o.min != null && n < o.min) n = o.min;
      if (o.max != null && n > o.max) n = o.max;
      if (o.removeZero && n === 0) delete obj[key];
      else obj[key] = n;
      touch();
    },
    onchange: () => { input.value = show(); },
  });
  return input;
}

// The notice, and after a refused save the places of its messages: one
// link per card or section, which opens it at the setting.
function noticeBanner() {
  const n = state.notice;
  const notice = h('div', { class: ['notice', 'banner', n ? (n.good ? 'good' : 'bad') : null], hidden: !n, role: 'status' },
    n ? n.text : '');
  const places = [];
  if (n && n.problems) {
    for (const p of state.problems) {
      if (p.label && !places.some((x) => x.label === p.label)) places.push(p);
    }
  }
  return h('div', { class: 'notice-area' }, notice, places.length ? h('p', { class: 'problem-places' },
    h('span', { class: 'muted' }, t('Correct:')),
    places.map((p) => h('button', { type: 'button', class: 'btn small problem-place', onclick: () => goToProblem(p) }, p.label))) : null);
}

// ---------------------------------------------------------------------------
// A refused save, message by message at the settings it names

const PROBLEM_VIEWS = { root: 'servers', servers: 'servers', users: 'accounts', security: 'security', log: 'settings', hooks: 'settings', commands: 'settings' };

// Where one line of the server's refusal belongs: the setting's path as the
// page marks its fields (data-path), the view that shows it, and the label
// the page shows for its card or section.
function placeProblem(line) {
  const c = state.config;
  let path = '';
  const m = /^([a-z_]+(?:\[\d+\])?(?:\.[a-z_]+(?:\[\d+\])?)*)(?::|$)/.exec(line);
  if (m && PROBLEM_VIEWS[m[1].replace(/[[.].*$/, '')]) path = m[1];
  const account = /^account ("(?:[^"\\]|\\.)*") is new and needs a password$/.exec(line);
  if (account) {
    let name = '';
    try { name = JSON.parse(account[1]); } catch (e) { name = ''; }
    const i = c.users.findIndex((u) => u.username === name);
    if (i >= 0) path = 'users[' + i + '].password';
  }
  if (!path) return { path: '', view: '', label: '', text: tServer(line) };
  const top = /^([a-z_]+)(?:\[(\d+)\])?/.exec(path);
  const i = top[2] === undefined ? -1 : Number(top[2]);
  let label = '';
  if (top[1] === 'root') label = t('Shared folder');
  else if (top[1] === 'servers') label = i >= 0 ? (protoLabel(c.servers[i] && c.servers[i].protocol) || t('Server')) + ' #' + (i + 1) : t('Servers');
  else if (top[1] === 'users') {
    const name = i >= 0 && c.users[i] ? c.users[i].username : '';
    label = name ? t('Account {name}', { name }) : t('Account #{n}', { n: i + 1 });
  } else if (top[1] === 'security') label = t('Security');
  else if (top[1] === 'log') label = t('Activity log');
  else if (top[1] === 'hooks') label = i >= 0 ? t('Webhook #{n}', { n: i + 1 }) : t('Webhooks');
  else if (top[1] === 'commands') {
    const name = i >= 0 && c.commands[i] ? c.commands[i].name : '';
    label = name ? t('Command {name}', { name }) : t('Command #{n}', { n: i + 1 });
  }
  return { path, view: PROBLEM_VIEWS[top[1]], label, text: tServer(line) };
}

// The marked element of a path, or of the nearest enclosing setting
// (security.allow[2] is shown at security.allow, servers[1] at its card).
function problemTarget(box, path) {
  let p = path;
  while (p) {
    const el = box.querySelector('[data-path="' + p + '"]');
    if (el) return el;
    const cut = Math.max(p.lastIndexOf('.'), p.lastIndexOf('['));
    p = cut > 0 ? p.slice(0, cut) : '';
  }
  return null;
}

// Puts each problem of the current view beside its setting.
function markProblems(box) {
  for (const p of state.problems) {
    if (p.view !== state.view) continue;
    const el = problemTarget(box, p.path);
    if (!el) continue;
    const note = h('div', { class: 'field-error', role: 'alert', 'data-problem': p.path },
      h('strong', {}, p.label), ' ', p.text);
    const field = el.closest('.field');
    if (el.matches('section, .sub-card')) {
      const head = el.querySelector('.card-head');
      if (head) head.after(note); else el.prepend(note);
    } else if (field) {
      // A narrow field (a port) would fold the message into a thin column:
      // it goes under the field's row instead.
      const grid = field.parentElement && field.parentElement.classList.contains('grid') ? field.parentElement : null;
      if (grid && field.getBoundingClientRect().width < 320) grid.after(note);
      else (field.querySelector('.field-body') || field).append(note);
    } else {
      el.after(note);
    }
    if (el.matches('input, select, textarea')) el.setAttribute('aria-invalid', 'true');
    el.classList.add('invalid');
  }
}

function goToProblem(p) {
  if (p.view && p.view !== state.view) {
    state.view = p.view;
    renderShell();
  }
  const el = problemTarget(root(), p.path);
  if (!el) return;
  el.scrollIntoView({ block: 'center' });
  const control = el.matches('input, select, textarea') ? el : el.querySelector('input, select, textarea');
  if (control) control.focus({ preventScroll: true });
}

// Editing a setting takes back what was said about it; the list goes when
// nothing is left in it.
function settleProblem(target) {
  if (!state.problems.length || !target || !target.closest) return;
  const el = target.closest('[data-path]');
  if (!el) return;
  const path = el.getAttribute('data-path');
  const before = state.problems.length;
  state.problems = state.problems.filter((p) => p.path !== path && !p.path.startsWith(path + '.') && !p.path.startsWith(path + '['));
  if (state.problems.length === before) return;
  for (const n of document.querySelectorAll('.field-error')) {
    if (!state.problems.some((p) => p.path === n.getAttribute('data-problem'))) n.remove();
  }
  el.classList.remove('invalid');
  el.removeAttribute('aria-invalid');
  refreshNotice();
}

// Forgets every placed problem (a card was added or removed, so the
// numbers in the messages no longer match the page).
function dropProblems() {
  if (!state.problems.length) return;
  state.problems = [];
  for (const n of document.querySelectorAll('.field-error')) n.remove();
  for (const n of document.querySelectorAll('.invalid')) { n.classList.remove('invalid'); n.removeAttribute('aria-invalid'); }
  refreshNotice();
}

function refreshNotice() {
  if (state.notice && state.notice.problems && !state.problems.some((p) => p.path)) state.notice = null;
  for (const el of document.querySelectorAll('.notice-area')) el.replaceWith(noticeBanner());
}

// How many sessions and transfers a restart of the servers would cut off;
// null when the servers are not running.
async function liveCounts() {
  const st = state.status;
  if (!st || !st.running) return null;
  let sessions = 0;
  for (const s of st.servers || []) sessions += toNumber(s.sessions);
  let transfers = 0;
  try {
    const d = await api('GET', '/api/dashboard');
    const list = (d && Array.isArray(d.sessions)) ? d.sessions : [];
    sessions = list.length;
    for (const s of list) transfers += toNumber(s.transfers);
  } catch (e) {
    if (e.signedOut) throw e;
  }
  return { sessions, transfers };
}

function sessionsPhrase(n) {
  return n === 1 ? t('1 session') : t('{n} sessions', { n: fmtNum(n) });
}

function transfersPhrase(n) {
  return n === 1 ? t('1 transfer in progress') : t('{n} transfers in progress', { n: fmtNum(n) });
}

function saveBar() {
  const button = h('button', { type: 'button', class: 'btn primary' }, t('Save and apply'));
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      // Saving restarts the servers, which closes every connection.
      const live = await liveCounts();
      if (live && live.sessions > 0) {
        const question = live.transfers > 0
          ? t('Saving restarts the servers and disconnects {sessions}, cutting off {transfers}. Save now?',
            { sessions: sessionsPhrase(live.sessions), transfers: transfersPhrase(live.transfers) })
          : t('Saving restarts the servers and disconnects {sessions}. Save now?', { sessions: sessionsPhrase(live.sessions) });
        if (!window.confirm(question)) {
          button.disabled = false;
          return;
        }
      }
      const res = await api('PUT', '/api/config', state.config);
      state.problems = [];
      adoptConfig(res.config);
      state.status = res.status;
      if (res.status && res.status.error) {
        state.notice = { text: t('Saved, but the servers could not start: {error}', { error: tServer(res.status.error) }), good: false };
      } else if (res.status && res.status.running) {
        state.notice = { text: t('Saved. The servers restarted with the new settings.'), good: true };
      } else {
        state.notice = { text: t('Saved.'), good: true };
      }
    } catch (e) {
      if (e.signedOut) return;
      // Each line of a refusal is one problem; those that name a setting
      // are also shown at it.
      state.problems = e.serverText ? e.serverText.split('\n').filter((l) => l.trim() !== '').map(placeProblem).filter((p) => p.path) : [];
      state.notice = { text: e.message, good: false, problems: state.problems.length > 0 };
    }
    renderShell();
    window.scrollTo(0, 0);
  });
  return h('div', { class: 'save-bar' }, button,
    h('span', { class: 'unsaved', role: 'status' }, state.dirty ? t('Unsaved changes') : ''));
}

// Replaces an element's children, skipping none and false.
function fillEl(el, ...nodes) {
  el.replaceChildren(...nodes.flat().filter((n) => n !== null && n !== undefined && n !== false));
}

// A table with a header row. `set(rows, emptyText)` replaces the body; each
// cell gets its column's name in data-label, which the one-column layout
// shows in front of the cell.
function table(cls, headers) {
  const tbody = h('tbody');
  const cols = headers.map((x) => (Array.isArray(x) ? x : [x, null]));
  const el = h('div', { class: 'table-wrap' }, h('table', { class: ['table', cls] },
    h('thead', {}, h('tr', {}, cols.map(([label, c]) => h('th', { class: c, scope: 'col' }, label)))),
    tbody));
  const set = (rows, emptyText) => {
    for (const tr of rows) {
      [...tr.children].forEach((td, i) => { if (cols[i] && cols[i][0]) td.setAttribute('data-label', cols[i][0]); });
    }
    if (rows.length) fillEl(tbody, rows);
    else fillEl(tbody, h('tr', { class: 'empty' }, h('td', { colspan: cols.length }, emptyText)));
  };
  return { el, tbody, set };
}

function levelClass(level) {
  if (level === 'ERROR') return 'lvl-error';
  if (level === 'WARN') return 'lvl-warn';
  return null;
}

function timeCell(s) {
  return h('td', { class: 'time', title: fmtDateTime(s) }, fmtTime(s));
}

function dash() {
  return h('span', { class: 'muted' }, '—');
}

// ---------------------------------------------------------------------------
// Shell

const VIEW_BUILDERS = {
  overview: viewOverview,
  dashboard: viewDashboard,
  servers: viewServers,
  accounts: viewAccounts,
  security: viewSecurity,
  logs: viewActivity,
  settings: viewSettings,
};

function renderShell() {
  stopDash();
  state.refresh = null;
  if (!VIEW_BUILDERS[state.view]) state.view = 'overview';
  const nav = VIEWS.map(([id, label]) => h('button', {
    type: 'button', class: 'nav-item', 'aria-current': state.view === id ? 'page' : null,
    onclick: () => {
      if (!(state.notice && state.notice.problems)) state.notice = null;
      state.view = id;
      renderShell();
      window.scrollTo(0, 0);
    },
  }, icon(id), h('span', {}, t(label))));
  // In the one-column layout the menu scrolls sideways: arrows at the ends
  // that have more show it, and move it a screen at a time.
  const navEl = h('nav', { class: 'nav', 'aria-label': t('Sections') }, nav);
  const scroller = (dir, text) => h('button', {
    type: 'button', class: 'nav-more nav-more-' + dir, 'aria-label': text, title: text, tabindex: -1,
    onclick: () => navEl.scrollBy({ left: (dir === 'left' ? -1 : 1) * Math.max(80, navEl.clientWidth * 0.7), behavior: 'smooth' }),
  }, dir === 'left' ? '‹' : '›');
  const navWrap = h('div', { class: 'nav-wrap' }, scroller('left', t('Earlier sections')), navEl, scroller('right', t('More sections')));
  const edges = () => {
    const more = navEl.scrollWidth - navEl.clientWidth;
    navWrap.classList.toggle('more-left', more > 1 && navEl.scrollLeft > 1);
    navWrap.classList.toggle('more-right', more > 1 && navEl.scrollLeft < more - 1);
  };
  navEl.addEventListener('scroll', edges, { passive: true });
  navEdges = edges;
  const version = state.status && state.status.version ? state.status.version : '';
  const side = h('aside', { class: 'side' },
    h('div', { class: 'brand' }, h('span', { class: 'logo', 'aria-hidden': 'true' }), 'Fellgate'),
    navWrap,
    h('div', { class: 'side-foot' },
      h('span', { class: 'version' }, t('Version {version}', { version })),
      h('button', { type: 'button', class: 'btn quiet small', onclick: signOut }, t('Sign out'))));
  const main = h('main', { class: 'main' }, h('div', { class: 'view view-' + state.view }, VIEW_BUILDERS[state.view]()));
  root().replaceChildren(h('div', { class: 'shell' }, side, main));
  markProblems(main);
  // In the one-column layout the menu scrolls sideways: keep the current view in sight.
  const current = side.querySelector('[aria-current="page"]');
  if (current && navEl.scrollWidth > navEl.clientWidth) {
    navEl.scrollLeft = current.offsetLeft - navEl.offsetLeft - (navEl.clientWidth - current.offsetWidth) / 2;
  }
  edges();
  if (state.refresh) state.refresh();
}

// Updates the menu's scroll arrows (set by renderShell; the window's size
// changes what fits).
let navEdges = () => {};

// ---------------------------------------------------------------------------
// Overview

let overviewBusy = false;

function recentEntries(n) {
  const out = [];
  for (let i = state.logs.length - 1; i >= 0 && out.length < n; i--) {
    const e = state.logs[i];
    if (e.event !== 'connect' && e.event !== 'disconnect') out.push(e);
  }
  return out;
}

function viewOverview() {
  const live = h('div', { class: 'stack' });
  let lastKey = '';
  state.refresh = () => {
    const st = state.status || { servers: [] };
    const recent = recentEntries(8);
    const key = JSON.stringify([st, recent.map((e) => e.id), state.savedUsers.size, overviewBusy]);
    if (key === lastKey) return;
    lastKey = key;
    fillEl(live, overviewContent(st, recent));
  };
  return [pageHead(t('Overview'), t('The state of the file servers at a glance.')), live];
}

function startStop(running) {
  if (running) {
    let sessions = 0;
    for (const s of (state.status && state.status.servers) || []) sessions += toNumber(s.sessions);
    const question = sessions > 0
      ? t('Stop the servers? This disconnects {sessions}, and transfers in progress are cut off.', { sessions: sessionsPhrase(sessions) })
      : t('Stop the servers? Nobody is connected now; new connections are refused until they start again.');
    if (!window.confirm(question)) return;
  }
  overviewBusy = true;
  if (state.refresh) state.refresh();
  api('POST', running ? '/api/stop' : '/api/start')
    .then((s) => { state.status = s; })
    .catch(() => { /* the next poll shows the state */ })
    .finally(() => {
      overviewBusy = false;
      if (state.view === 'overview' && state.refresh) state.refresh();
    });
}

function overviewContent(st, recent) {
  const running = !!st.running;
  const dotKind = running ? 'on' : (st.error ? 'error' : 'off');
  const button = running
    ? h('button', { type: 'button', class: 'btn', disabled: overviewBusy, onclick: () => startStop(true) }, t('Stop servers'))
    : h('button', { type: 'button', class: 'btn primary', disabled: overviewBusy, onclick: () => startStop(false) }, t('Start servers'));
  const out = [];
  out.push(h('section', { class: 'panel status-panel' },
    h('div', { class: 'status-main' },
      h('span', { class: 'dot ' + dotKind, 'aria-hidden': 'true' }),
      h('div', {},
        h('div', { class: 'status-word' }, running ? t('Running') : t('Stopped')),
        h('div', { class: 'muted small' }, running && st.since ? t('since {time}', { time: fmtDateTime(st.since) })
          : t('The file servers accept no connections.')))),
    button));
  if (st.error) out.push(banner('bad', tServer(st.error)));
  if (state.savedUsers.size === 0) {
    out.push(banner('neutral', t('There are no accounts yet, so nobody can connect.'),
      h('button', { type: 'button', class: 'link', onclick: () => { state.view = 'accounts'; state.notice = null; renderShell(); } }, t('Add an account'))));
  }
  const servers = table('servers-table', [t('Protocol'), t('Address'), t('State'), [t('Connections'), 'num']]);
  servers.set((st.servers || []).map((s) => {
    const statePill = s.running ? pill('on', t('Listening')) : (s.disabled ? pill('muted', t('Turned off')) : pill('off', t('Stopped')));
    return h('tr', {},
      h('td', { class: 'strong' }, protoLabel(s.protocol)),
      h('td', { class: 'mono' }, s.address || ''),
      h('td', {}, statePill),
      h('td', { class: 'num' }, s.running ? fmtNum(s.sessions) : dash()));
  }), t('No server is configured.'));
  out.push(panel(t('Servers'), servers.el));

  const act = table('activity-table', [t('Time'), t('Event'), t('Protocol'), t('Account'), t('Details')]);
  act.set(recent.map((e) => logRow(e, false)), t('Nothing has happened yet.'));
  out.push(panel(t('Recent activity'), act.el));
  return out;
}

function logRow(e, withClient) {
  const a = e.attrs || {};
  return h('tr', { class: levelClass(e.level) },
    timeCell(e.time),
    h('td', { class: 'event' }, eventLabel(e.event)),
    h('td', {}, protoLabel(a.proto)),
    h('td', {}, a.user == null ? '' : String(a.user)),
    withClient ? h('td', { class: 'mono' }, a.remote == null ? '' : String(a.remote)) : null,
    h('td', { class: 'details' }, eventDetails(a)));
}

// ---------------------------------------------------------------------------
// Dashboard

const dashLoop = { gen: 0, timer: null };

function stopDash() {
  dashLoop.gen++;
  if (dashLoop.timer !== null) clearTimeout(dashLoop.timer);
  dashLoop.timer = null;
}

function viewDashboard() {
  const gen = ++dashLoop.gen;
  const errorBanner = h('div', { class: 'banner bad', role: 'alert', hidden: true });
  let errorFromPoll = false;
  const showError = (text, fromPoll) => {
    errorBanner.textContent = text;
    errorBanner.hidden = false;
    errorFromPoll = fromPoll;
  };

  const cards = {};
  const card = (id, label) => {
    const value = h('div', { class: 'card-value' }, '–');
    const sub = h('div', { class: 'card-sub' }, '\u00a0');
    const el = h('div', { class: 'card' }, h('div', { class: 'card-label' }, label), value, sub);
    cards[id] = { el, value, sub };
    return el;
  };
  const cardRow = h('div', { class: 'cards' },
    card('now', t('Connected now')), card('up', t('Uploads')), card('down', t('Downloads')),
    card('moved', t('Data moved')), card('errors', t('Errors')));

  const sessions = table('sessions-table', [t('Account'), t('Protocol'), t('Client'), t('Since'), t('Transferred'), ['', 'actions']]);
  const files = table('files-table', [t('Time'), t('Event'), t('Account'), t('File'), [t('Size'), 'num']]);
  const blocked = table('blocked-table', [t('Address'), t('Level'), t('Until')]);
  const hooks = table('hooks-table', [t('Time'), t('Event'), t('Host'), t('Result')]);
  for (const x of [sessions, files, blocked, hooks]) x.set([], t('Loading…'));

  const keys = { sessions: null, files: null, blocked: null, hooks: null };
  let transferCells = new Map();

  const setIfChanged = (el, text) => { if (el.textContent !== text) el.textContent = text; };

  const transferred = (s) => {
    const parts = [];
    if (toNumber(s.bytes_up)) parts.push('↑ ' + fmtBytes(s.bytes_up));
    if (toNumber(s.bytes_down)) parts.push('↓ ' + fmtBytes(s.bytes_down));
    const f = toNumber(s.files);
    if (f) parts.push(f === 1 ? t('{n} file', { n: fmtNum(f) }) : t('{n} files', { n: fmtNum(f) }));
    return parts.length ? parts.join(' · ') : '—';
  };

  const disconnectButton = (s) => {
    const b = h('button', { type: 'button', class: 'btn small danger-quiet' }, t('Disconnect'));
    b.addEventListener('click', async () => {
      const question = s.user
        ? t('Disconnect {user} ({address})? A transfer in progress is cut off.', { user: s.user, address: s.remote })
        : t('Disconnect a client that has not signed in ({address})? A transfer in progress is cut off.', { address: s.remote });
      if (!window.confirm(question)) return;
      b.disabled = true;
      b.textContent = t('Disconnecting…');
      try {
        await api('POST', '/api/sessions/' + encodeURIComponent(s.id) + '/disconnect');
      } catch (e) {
        if (e.signedOut) return;
        if (gen !== dashLoop.gen) return;
        b.disabled = false;
        b.textContent = t('Disconnect');
        showError(e.message, false);
      }
    });
    return b;
  };

  const render = (d) => {
    const list = Array.isArray(d.sessions) ? d.sessions : [];
    const stats = d.stats || {};
    const counts = d.counts || {};
    // Cards.
    setIfChanged(cards.now.value, fmtNum(list.length));
    const perProto = Object.keys(counts).sort().filter((p) => counts[p]).map((p) => protoLabel(p) + ' ' + fmtNum(counts[p]));
    setIfChanged(cards.now.sub, perProto.length ? perProto.join(' · ') : (stats.since ? t('nobody') : t('servers stopped')));
    setIfChanged(cards.up.value, fmtNum(stats.uploads));
    setIfChanged(cards.up.sub, fmtBytes(stats.bytes_up));
    setIfChanged(cards.down.value, fmtNum(stats.downloads));
    setIfChanged(cards.down.sub, fmtBytes(stats.bytes_down));
    setIfChanged(cards.moved.value, fmtBytes(toNumber(stats.bytes_up) + toNumber(stats.bytes_down)));
    setIfChanged(cards.moved.sub, stats.since ? t('since {time}', { time: fmtSince(stats.since) }) : t('servers stopped'));
    setIfChanged(cards.errors.value, fmtNum(stats.failures));
    setIfChanged(cards.errors.sub, t('failed transfers'));
    cards.errors.el.classList.toggle('bad', toNumber(stats.failures) > 0);
    cards.moved.sub.title = stats.since ? fmtDateTime(stats.since) : '';

    // Sessions: rows rebuilt only when the ids or accounts change.
    const sKey = JSON.stringify(list.map((s) => [s.id, s.user || '']));
    if (sKey !== keys.sessions) {
      keys.sessions = sKey;
      transferCells = new Map();
      const rows = list.map((s) => {
        const cell = h('td', { class: 'transfer' }, transferred(s));
        transferCells.set(s.id, cell);
        return h('tr', {},
          h('td', { class: 'strong' }, s.user ? s.user : h('span', { class: 'muted' }, t('signing in…'))),
          h('td', {}, protoLabel(s.protocol)),
          h('td', { class: 'mono' }, s.remote || ''),
          timeCell(s.since),
          cell,
          h('td', { class: 'actions' }, disconnectButton(s)));
      });
      sessions.set(rows, t('Nobody is connected.'));
    } else {
      for (const s of list) {
        const cell = transferCells.get(s.id);
        if (cell) setIfChanged(cell, transferred(s));
      }
    }

    const fileList = Array.isArray(d.files) ? d.files : [];
    const fKey = JSON.stringify(fileList);
    if (fKey !== keys.files) {
      keys.files = fKey;
      const rows = fileList.map((f) => h('tr', {},
        timeCell(f.time),
        h('td', { class: 'event' }, Object.prototype.hasOwnProperty.call(EVENTS, f.event) ? eventLabel(f.event) : String(f.event || '')),
        h('td', {}, f.user || ''),
        h('td', { class: 'mono path' }, String(f.path || '') + (f.target ? ' → ' + f.target : '')),
        h('td', { class: 'num' }, f.event === 'upload' || f.event === 'download' ? fmtBytes(f.bytes) : '')));
      files.set(rows, t('No file activity yet.'));
    }

    const blockList = Array.isArray(d.blocked) ? d.blocked : [];
    const bKey = JSON.stringify(blockList);
    if (bKey !== keys.blocked) {
      keys.blocked = bKey;
      const rows = blockList.map((b) => h('tr', {},
        h('td', { class: 'mono' }, b.address || ''),
        h('td', {}, t('level {n}', { n: fmtNum(b.level || 1) })),
        h('td', { title: fmtDateTime(b.until) }, t('until {time}', { time: fmtTime(b.until) }))));
      blocked.set(rows, t('No address is blocked.'));
    }

    const hookList = Array.isArray(d.webhooks) ? d.webhooks : [];
    const hKey = JSON.stringify(hookList);
    if (hKey !== keys.hooks) {
      keys.hooks = hKey;
      const rows = hookList.map((r) => {
        let result;
        if (r.ok) {
          result = pill('on', r.status ? t('Delivered ({status})', { status: r.status }) : t('Delivered'));
        } else {
          const reason = r.status ? 'HTTP ' + r.status : (r.error ? tServer(r.error) : t('no answer'));
          result = pill('bad', t('Failed: {reason}', { reason }), r.error ? tServer(r.error) : null);
        }
        return h('tr', {},
          timeCell(r.time),
          h('td', { class: 'mono' }, r.event || ''),
          h('td', { class: 'mono' }, r.host || ''),
          h('td', { title: toNumber(r.attempts) > 1 ? t('{n} attempts', { n: fmtNum(r.attempts) }) : null }, result));
      });
      hooks.set(rows, t('No webhook has been called yet.'));
    }
  };

  const loop = () => {
    if (gen !== dashLoop.gen) return;
    dashLoop.timer = null;
    if (typeof document !== 'undefined' && document.hidden) {
      dashLoop.timer = setTimeout(loop, DASH_MS);
      return;
    }
    api('GET', '/api/dashboard').then((d) => {
      if (gen !== dashLoop.gen) return;
      if (errorFromPoll) {
        errorBanner.hidden = true;
        errorFromPoll = false;
      }
      render(d || {});
    }, (e) => {
      if (gen !== dashLoop.gen || e.signedOut) return;
      showError(e.message, true);
    }).finally(() => {
      if (gen === dashLoop.gen) dashLoop.timer = setTimeout(loop, DASH_MS);
    });
  };
  // Starts once the view is on the page (renderShell stops the previous loop first).
  setTimeout(loop, 0);

  return [
    pageHead(t('Dashboard'), t('Who is connected and what moved since the servers started.')),
    errorBanner,
    cardRow,
    panel(t('Connected people'), sessions.el),
    panel(t('Recent file activity'), files.el),
    panel(t('Blocked addresses'), blocked.el, hint(t('To unblock an address, go to Security.'))),
    panel(t('Recent webhook calls'), hooks.el),
  ];
}

// ---------------------------------------------------------------------------
// Servers

const openServerDetails = new Set(); // places of servers whose "More settings" is open

function lowestFreePort(servers) {
  const used = new Set(servers.map((s) => Number(s.port)));
  let p = 2222;
  while (used.has(p) && p < 65535) p++;
  return p;
}

function viewServers() {
  const c = state.config;
  const list = h('div', { class: 'stack' });
  const redraw = () => fillEl(list, c.servers.map((s, i) => serverCard(s, i, redraw)),
    c.servers.length ? null : h('div', { class: 'empty-state' }, t('No server is configured. Add one to let people connect.')));
  redraw();
  return [
    pageHead(t('Servers'), t('The FTP, FTPS and SFTP servers that share the folder.')),
    noticeBanner(),
    panel(null,
      field(t('Shared folder'), at('root', textInput(c, 'root', { mono: true, keepEmpty: true })),
        t('Accounts reach only this folder and what lies below it.'))),
    list,
    h('div', { class: 'add-row' }, h('button', {
      type: 'button', class: 'btn',
      onclick: () => {
        c.servers.push({ protocol: 'sftp', bind: '0.0.0.0', port: lowestFreePort(c.servers) });
        dropProblems();
        touch();
        redraw();
      },
    }, '+ ', t('Add server'))),
    saveBar(),
  ];
}

function serverCard(s, i, redraw) {
  const proto = String(s.protocol || '').toLowerCase();
  const p = (key) => 'servers[' + i + '].' + key;
  const protoSelect = h('select', {
    class: 'input',
    onchange: (e) => {
      s.protocol = e.target.value;
      for (const k of ['passive_ports', 'public_host', 'tls_mode', 'cert_file', 'key_file', 'require_tls_reuse', 'host_key_file']) delete s[k];
      touch();
      redraw();
    },
    value: proto,
  }, [['ftp', 'FTP'], ['ftps', 'FTPS'], ['sftp', 'SFTP']].map(([v, l]) => h('option', { value: v }, l)));
  at(p('protocol'), protoSelect);

  const more = [];
  if (proto === 'ftp' || proto === 'ftps') {
    more.push(field(t('Passive port range'), at(p('passive_ports'), textInput(s, 'passive_ports', { placeholder: '50000-50100', mono: true })),
      t('Ports for data connections, such as 50000-50100. Empty lets the system choose.')));
    more.push(field(t('Public IP address'), at(p('public_host'), textInput(s, 'public_host', { placeholder: '203.0.113.10', mono: true })),
      t('The IPv4 address announced to clients when the server is behind a router.')));
  }
  if (proto === 'ftps') {
    more.push(field(t('Encryption'), at(p('tls_mode'), h('select', {
      class: 'input', value: s.tls_mode || 'explicit',
      onchange: (e) => { s.tls_mode = e.target.value; touch(); },
    }, h('option', { value: 'explicit' }, t('Explicit (AUTH TLS)')), h('option', { value: 'implicit' }, t('Implicit'))))));
    more.push(field(t('Certificate file'), at(p('cert_file'), textInput(s, 'cert_file', { placeholder: t('self-signed if empty'), mono: true }))));
    more.push(field(t('Private key file'), at(p('key_file'), textInput(s, 'key_file', { mono: true }))));
  }
  more.push(field(t('Close idle sessions after (minutes)'),
    at(p('idle_timeout_minutes'), numberInput(s, 'idle_timeout_minutes', { min: 0, max: 10080, removeZero: true, placeholder: proto === 'sftp' ? t('never') : '15' }))));
  if (proto === 'ftps') {
    more.push(h('div', { class: 'field wide check-hinted' },
      check(t('Require TLS session reuse on data connections'), !!s.require_tls_reuse, (on) => {
        if (on) s.require_tls_reuse = true; else delete s.require_tls_reuse;
        touch();
      }),
      h('span', { class: 'field-body' }, h('span', { class: 'hint' },
        t('Keeps another client from taking over a data connection. Some clients, such as Python\'s ftplib, do not reuse the session and cannot transfer files while this is on.')))));
  }
  if (proto === 'sftp') {
    more.push(field(t('Host key file'), at(p('host_key_file'), textInput(s, 'host_key_file', { placeholder: t('created automatically if empty'), mono: true }))));
  }

  const details = h('details', {
    class: 'more', open: openServerDetails.has(i),
    ontoggle: (e) => { if (e.target.open) openServerDetails.add(i); else openServerDetails.delete(i); },
  }, h('summary', {}, t('More settings')), h('div', { class: 'grid' }, more));

  return h('section', { class: ['panel', 'server-card', s.disabled ? 'is-off' : null], 'data-path': 'servers[' + i + ']' },
    h('div', { class: 'card-head' },
      h('h2', { class: 'panel-title' }, protoLabel(proto) || t('Server'), h('span', { class: 'muted mono small' }, ' #' + (i + 1))),
      h('button', {
        type: 'button', class: 'btn small danger-quiet',
        onclick: () => {
          removeItems(state.config.servers, i, 1);
          const opened = [...openServerDetails].filter((x) => x !== i).map((x) => (x > i ? x - 1 : x));
          openServerDetails.clear();
          for (const x of opened) openServerDetails.add(x);
          dropProblems();
          touch();
          redraw();
        },
      }, t('Remove'))),
    h('div', { class: 'grid server-grid' },
      field(t('Protocol'), protoSelect),
      field(t('Listen on IP address'), at(p('bind'), textInput(s, 'bind', { placeholder: '0.0.0.0', mono: true, keepEmpty: true }))),
      field(t('Port'), at(p('port'), h('input', {
        type: 'number', class: 'input num-input', min: 1, max: 65535, step: 1, value: String(s.port == null ? '' : s.port),
        oninput: (e) => { s.port = parseWhole(e.target.value); touch(); },
      }))),
      h('div', { class: 'field check-field' }, check(t('Turned on'), !s.disabled, (on) => {
        if (on) delete s.disabled; else s.disabled = true;
        touch();
      }))),
    details);
}

// ---------------------------------------------------------------------------
// Accounts

function viewAccounts() {
  const c = state.config;
  const list = h('div', { class: 'stack' });
  const redraw = () => fillEl(list, c.users.map((u, i) => accountCard(u, i, redraw)),
    c.users.length ? null : h('div', { class: 'empty-state' }, t('No account yet. Add one so that people can sign in.')));
  redraw();
  return [
    pageHead(t('Accounts'), t('Who may sign in to the file servers, and what they may do.')),
    noticeBanner(),
    h('p', { class: 'intro' }, t('Each account is confined to its home folder below the shared folder. An empty home folder means a personal folder named after the account; a single dot (.) gives the whole shared folder.')),
    list,
    h('div', { class: 'add-row' }, h('button', {
      type: 'button', class: 'btn',
      onclick: () => {
        c.users.push({ username: '', password: '', home: '', permissions: ['read', 'list'] });
        dropProblems();
        touch();
        redraw();
        const inputs = list.querySelectorAll('.account-name');
        if (inputs.length) inputs[inputs.length - 1].focus();
      },
    }, '+ ', t('Add account'))),
    saveBar(),
  ];
}

function accountCard(u, i, redraw) {
  // An account with SSH keys may do without a password.
  const placeholder = () => (state.savedUsers.has(u.username) ? t('unchanged')
    : (u.public_keys || []).length ? t('optional') : t('required'));
  const password = h('input', {
    type: 'password', class: 'input', value: u.password || '', placeholder: placeholder(), autocomplete: 'new-password',
    oninput: (e) => { u.password = e.target.value; touch(); },
  });
  const name = h('input', {
    type: 'text', class: 'input account-name', value: u.username || '', autocomplete: 'off',
    oninput: (e) => {
      u.username = e.target.value;
      password.placeholder = placeholder();
      touch();
    },
  });
  const perms = PERMS.map(([p, label]) => check(t(label), u.permissions.includes(p), (on) => {
    const set = new Set(u.permissions);
    if (on) set.add(p); else set.delete(p);
    u.permissions = PERMS.map((x) => x[0]).filter((x) => set.has(x)).concat(u.permissions.filter((x) => !PERMS.some((y) => y[0] === x)));
    touch();
  }));
  const p = (key) => 'users[' + i + '].' + key;
  // SSH public keys, one authorized_keys line each. The type and
  // fingerprint of each come from the server, so they are shown only until
  // the lines are edited.
  const fingerprints = h('ul', { class: 'key-list' }, (u.public_key_fingerprints || []).map((f) => h('li', {},
    h('span', { class: 'mono' }, f.type || '?'), ' ',
    h('span', { class: 'mono key-fp' }, f.fingerprint || t('not readable')),
    f.comment ? h('span', { class: 'muted' }, ' ' + f.comment) : null)));
  const keys = at(p('public_keys'), h('textarea', {
    class: 'input mono', rows: 2, autocomplete: 'off', value: (u.public_keys || []).join('\n'),
    placeholder: 'ssh-ed25519 AAAA… name@host',
    oninput: (e) => {
      const lines = splitList(e.target.value, /\n/);
      if (lines.length) u.public_keys = lines; else delete u.public_keys;
      delete u.public_key_fingerprints;
      fingerprints.replaceChildren();
      password.placeholder = placeholder();
      touch();
    },
  }));
  return h('section', { class: 'panel account-card', 'data-path': 'users[' + i + ']' },
    h('div', { class: 'grid account-grid' },
      field(t('Account name'), at(p('username'), name)),
      field(t('Password'), at(p('password'), password)),
      field(t('Home folder'), at(p('home'), textInput(u, 'home', { mono: true, placeholder: t('personal folder') }))),
      h('div', { class: 'field remove-field' }, h('button', {
        type: 'button', class: 'btn small danger-quiet',
        onclick: () => { removeItems(state.config.users, i, 1); dropProblems(); touch(); redraw(); },
      }, t('Remove')))),
    field(t('SSH public keys'), keys, t('For SFTP: one key per line, as in an authorized_keys file, without options such as from="…".'), 'keys-field'),
    fingerprints,
    at(p('permissions'), h('div', { class: 'perms' }, h('span', { class: 'field-label' }, t('May:')), perms)));
}

// ---------------------------------------------------------------------------
// Security

// Limits that a configuration may leave out: an absent key means the
// server's default, shown as the placeholder; 0 turns the limit off.
// [key, label, hint, default, largest]
const OPTIONAL_LIMITS = [
  ['login_grace_seconds', N_('Time to sign in (seconds)'),
    N_('Closes connections that have not signed in by then. 0 means no limit; empty means {n}.'), 60, 3600],
  ['max_unauthenticated_per_ip', N_('Connections not signed in, per address'),
    N_('0 means no separate limit; empty means {n}.'), 10, 1000000],
  ['max_connections_per_ip_per_minute', N_('New connections per address per minute'),
    N_('0 means no limit; empty means {n}.'), 600, 1000000],
];

function viewSecurity() {
  const sec = state.config.security;
  const esc = sec.ban_escalation;

  const blocked = table('blocked-table', [t('Address'), t('Level'), t('Until'), ['', 'actions']]);
  let lastKey = null;
  state.refresh = () => {
    const list = state.blocked || [];
    const key = JSON.stringify(list);
    if (key === lastKey) return;
    lastKey = key;
    const rows = list.map((b) => h('tr', {},
      h('td', { class: 'mono' }, b.address || ''),
      h('td', {}, t('level {n}', { n: fmtNum(b.level || 1) })),
      h('td', { title: fmtDateTime(b.until) }, t('until {time}', { time: fmtTime(b.until) })),
      h('td', { class: 'actions' }, h('button', {
        type: 'button', class: 'btn small',
        onclick: (e) => {
          e.currentTarget.disabled = true;
          api('POST', '/api/unblock', { address: b.address }).then((res) => {
            state.blocked = (res && res.blocked) || [];
            if (state.view === 'security' && state.refresh) state.refresh();
          }).catch(() => { /* the next poll shows the state */ });
        },
      }, t('Unblock')))));
    blocked.set(rows, t('No address is blocked.'));
  };

  const listArea = (key) => at('security.' + key, h('textarea', {
    class: 'input mono', rows: 4, value: (sec[key] || []).join('\n'),
    placeholder: '192.168.1.0/24',
    oninput: (e) => { sec[key] = splitList(e.target.value, /[\n,]/); touch(); },
  }));
  const num = (obj, key, opts, path) => at(path || 'security.' + key, numberInput(obj, key, opts));
  const esc_ = (key) => 'security.ban_escalation.' + key;

  return [
    pageHead(t('Security'), t('These rules apply to the file servers on every protocol together, not to this page.')),
    noticeBanner(),
    panel(t('Sign-in protection'),
      h('div', { class: 'grid' },
        field(t('Wrong passwords before an address is blocked'), num(sec, 'max_login_failures', { min: 0, emptyZero: true, placeholder: t('never block') })),
        field(t('Blocked for (minutes)'), num(sec, 'ban_minutes', { min: 0 }))),
      hint(t('Wrong passwords count for 10 minutes, whichever account or server they were sent to.')),
      h('div', { class: 'grid' },
        field(t('Repeat ban lasts this many times longer (1 = same length)'), num(esc, 'ban_multiplier', { min: 1 }, esc_('ban_multiplier'))),
        field(t('Longest ban (minutes)'), num(esc, 'ban_max_minutes', { min: 0 }, esc_('ban_max_minutes')),
          t('0 means a repeat ban is no longer than the first; needed when the multiplier is above 1.')),
        field(t('Remember a ban for (hours)'), num(esc, 'ban_memory_hours', { min: 0 }, esc_('ban_memory_hours')),
          t('0 means a ban is forgotten when it ends, so bans never repeat; needed when the multiplier is above 1.'))),
      hint(t('A ban that starts within the remembered time after the previous one ends is a repeat: it reaches the next level and lasts longer, up to the longest ban.'))),
    panel(t('Blocked addresses'), blocked.el),
    panel(t('Addresses'),
      h('div', { class: 'grid two' },
        field(t('Only these may connect'), listArea('allow'), t('Empty means everyone.')),
        field(t('Never let these connect'), listArea('deny'), t('Empty means nobody.'))),
      hint(t('One entry per line: an IP address, or a network such as 192.168.1.0/24.'))),
    panel(t('Limits'),
      h('div', { class: 'grid' },
        field(t('Connections at once'), num(sec, 'max_connections', { min: 0, emptyZero: true, placeholder: t('no limit') })),
        field(t('Connections at once per address'), num(sec, 'max_connections_per_ip', { min: 0, emptyZero: true, placeholder: t('no limit') })),
        field(t('Largest upload (MB)'), num(sec, 'max_upload_mb', { min: 0, emptyZero: true, placeholder: t('no limit') }))),
      h('div', { class: 'grid' }, OPTIONAL_LIMITS.map(([key, label, hintText, def, max]) => field(t(label),
        num(sec, key, { min: 0, max, optional: true, placeholder: String(def) }),
        t(hintText, { n: fmtNum(def) }))))),
    saveBar(),
  ];
}

// ---------------------------------------------------------------------------
// Activity

function viewActivity() {
  const act = table('activity-table', [t('Time'), t('Event'), t('Protocol'), t('Account'), t('Client'), t('Details')]);
  const count = h('span', { class: 'count muted', role: 'status' });
  const newer = h('button', { type: 'button', class: 'btn small', onclick: () => turn(-1) }, t('Newer'));
  const older = h('button', { type: 'button', class: 'btn small', onclick: () => turn(1) }, t('Older'));
  const place = h('span', { class: 'pager-place muted' });
  const pager = h('div', { class: 'pager', hidden: true }, newer, place, older);
  const panelEl = h('section', { class: 'panel' });
  let lastKey = null;
  let newest = 0; // id of the newest matching entry at the last drawing
  // Opening the view shows the newest entries again.
  state.logPage = 0;
  state.logAnchor = null;

  // Only one page of rows is ever on the page, however many entries are
  // held: the matching entries are counted, and rows are made for the page
  // shown. Paging back pins the list at the newest entry seen then, so new
  // events do not move the rows being read.
  const draw = (force) => {
    const filter = state.logFilter.trim().toLowerCase();
    const key = JSON.stringify([state.lastLogId, state.logs.length, filter, state.logProblemsOnly, tbLang.active, state.logPage, state.logAnchor]);
    if (!force && key === lastKey) return;
    lastKey = key;
    const first = state.logPage * PAGE_ROWS;
    const anchor = state.logAnchor;
    const rows = [];
    let matched = 0;
    let above = 0; // matching entries newer than the anchor
    newest = 0;
    for (let i = state.logs.length - 1; i >= 0; i--) {
      const e = state.logs[i];
      if (state.logProblemsOnly && e.level === 'INFO') continue;
      if (filter) {
        const a = e.attrs || {};
        const hay = [eventLabel(e.event), a.proto, a.user, a.remote, eventDetails(a)]
          .map((x) => (x == null ? '' : String(x))).join(' ').toLowerCase();
        if (!hay.includes(filter)) continue;
      }
      matched++;
      if (!newest) newest = e.id;
      if (anchor !== null && e.id > anchor) {
        above++;
        continue;
      }
      const k = matched - above - 1;
      if (k >= first && k < first + PAGE_ROWS) rows.push(logRow(e, true));
    }
    const pinned = matched - above;
    if (state.logPage > 0 && first >= pinned) {
      // Fewer entries than before (a filter, or old entries dropped): the last page.
      state.logPage = Math.max(0, Math.ceil(pinned / PAGE_ROWS) - 1);
      if (state.logPage === 0) state.logAnchor = null;
      draw(true);
      return;
    }
    count.textContent = matched === 1 ? t('{n} event', { n: fmtNum(matched) }) : t('{n} events', { n: fmtNum(matched) });
    pager.hidden = matched <= PAGE_ROWS && state.logPage === 0;
    newer.disabled = state.logPage === 0;
    older.disabled = first + PAGE_ROWS >= pinned;
    place.textContent = t('{from}–{to} of {total}', {
      from: fmtNum(rows.length ? above + first + 1 : 0), to: fmtNum(above + first + rows.length), total: fmtNum(matched),
    });
    act.set(rows, state.logs.length ? t('No event matches.') : t('Nothing has happened yet.'));
  };
  const turn = (step) => {
    if (state.logPage === 0 && step > 0) state.logAnchor = newest;
    state.logPage = Math.max(0, state.logPage + step);
    if (state.logPage === 0) state.logAnchor = null;
    draw(true);
    if (panelEl.getBoundingClientRect().top < 0) panelEl.scrollIntoView({ block: 'start' });
  };
  // A new filter starts again at the newest entries.
  const restart = () => {
    state.logPage = 0;
    state.logAnchor = null;
    draw(true);
  };
  state.refresh = () => { if (!state.logPaused) draw(false); };

  const toolbar = h('div', { class: 'toolbar' },
    h('input', {
      type: 'search', class: 'input filter', placeholder: t('Filter by account, address, file…'), value: state.logFilter,
      'aria-label': t('Filter by account, address, file…'),
      oninput: (e) => { state.logFilter = e.target.value; restart(); },
    }),
    check(t('Problems only'), state.logProblemsOnly, (on) => { state.logProblemsOnly = on; restart(); }),
    check(t('Pause'), state.logPaused, (on) => { state.logPaused = on; if (!on) draw(true); }),
    h('span', { class: 'spacer' }),
    count,
    h('a', { class: 'btn small', href: '/api/logs.csv', download: '' }, t('Export CSV')));

  draw(true);
  fillEl(panelEl, toolbar, act.el, pager);
  return [pageHead(t('Activity'), t('Everything that happened, newest first.')), panelEl];
}

// ---------------------------------------------------------------------------
// Settings

const tokenPanel = { list: null, label: '', scope: 'read', created: null, error: '' };

function viewSettings() {
  const c = state.config;
  const log = c.log;

  const langSelect = h('select', {
    class: 'input narrow',
    value: tbLang.choice,
    onchange: (e) => { tbLang.set(e.target.value); renderShell(); },
  }, h('option', { value: 'auto' }, t('Automatic')),
  tbLang.languages.map((l) => h('option', { value: l.code }, l.name + ' (' + l.code + ')')));

  const logBody = h('div');
  const drawLog = () => {
    const saving = !!log.save;
    const retention = at('log.retention_days', numberInput(log, 'retention_days', { min: 0, emptyZero: true, placeholder: t('forever') }));
    const maxMb = at('log.max_mb', numberInput(log, 'max_mb', { min: 0, emptyZero: true, placeholder: t('no limit') }));
    retention.disabled = !saving;
    maxMb.disabled = !saving;
    fillEl(logBody,
      check(t('Keep the activity log on disk'), saving, (on) => { log.save = on; touch(); drawLog(); }),
      hint(saving
        ? t('Events survive a restart. The Activity page shows the latest 5000; the export writes all that is stored.')
        : t('Only the latest 5000 events are held, and they are lost when the program stops. Files already on disk stay.')),
      h('div', { class: 'grid' },
        field(t('Keep events for (days)'), retention),
        field(t('Keep at most (MB)'), maxMb)),
      hint(t('Older events are removed a day at a time, so a little more than the limits may remain.')));
  };
  drawLog();

  const hookList = h('div', { class: 'stack' });
  const drawHooks = () => fillEl(hookList, c.hooks.map((x, i) => hookRow(x, i, drawHooks)),
    c.hooks.length ? null : h('div', { class: 'empty-state small' }, t('No webhook yet.')));
  drawHooks();

  const cmdList = h('div', { class: 'stack' });
  const drawCmds = () => fillEl(cmdList, c.commands.map((x, i) => commandRow(x, i, drawCmds)),
    c.commands.length ? null : h('div', { class: 'empty-state small' }, t('No event command yet.')));
  drawCmds();

  const tokenBox = h('div');
  renderTokens(tokenBox, true);

  return [
    pageHead(t('Settings'), t('Language, the activity log, webhooks, event commands and API tokens.')),
    noticeBanner(),
    panel(t('Language'),
      field(t('Language of this page'), langSelect,
        t('Automatic follows the language of the browser. The choice is stored in this browser only.'))),
    panel(t('Activity log'), logBody),
    panel(t('Webhooks'),
      hint(t('Each event is sent as a JSON POST to the URL, signed in the header X-Tarnbay-Signature when a secret is set.')),
      hookList,
      h('div', { class: 'add-row' }, h('button', {
        type: 'button', class: 'btn small',
        onclick: () => { c.hooks.push({ url: '', events: [] }); dropProblems(); touch(); drawHooks(); },
      }, '+ ', t('Add webhook')))),
    panel(t('Event commands'),
      banner('warn', t('A command runs with the operating-system rights of this server, whatever the event. Use only trusted programs with a full path, and never act on names chosen by clients without checking them.')),
      hint(t('The program is started directly, without a shell. It receives the event in environment variables whose names begin with TARNBAY_. An argument that is exactly a placeholder is replaced by its value and stays one argument. Runs are queued, and their results are written to the activity log.')),
      cmdList,
      h('div', { class: 'add-row' }, h('button', {
        type: 'button', class: 'btn small',
        onclick: () => { c.commands.push({ name: '', events: [], path: '', args: [] }); dropProblems(); touch(); drawCmds(); },
      }, '+ ', t('Add command')))),
    panel(t('API tokens'), tokenBox),
    saveBar(),
  ];
}

function eventsInput(obj) {
  return h('input', {
    type: 'text', class: 'input mono', value: (obj.events || []).join(', '),
    placeholder: t('all events'),
    oninput: (e) => { obj.events = splitList(e.target.value, ','); touch(); },
  });
}

function onOff(obj) {
  return check(t('Turned on'), !obj.disabled, (on) => {
    if (on) delete obj.disabled; else obj.disabled = true;
    touch();
  });
}

function removeButton(list, i, redraw) {
  return h('button', {
    type: 'button', class: 'btn small danger-quiet',
    onclick: () => { removeItems(list, i, 1); dropProblems(); touch(); redraw(); },
  }, t('Remove'));
}

function hookRow(x, i, redraw) {
  const secret = h('input', {
    type: 'password', class: 'input', value: '', autocomplete: 'new-password',
    placeholder: x.has_secret ? t('unchanged') : t('none'),
    oninput: (e) => { setText(x, 'secret', e.target.value); touch(); },
  });
  const p = (key) => 'hooks[' + i + '].' + key;
  return h('div', { class: 'sub-card', 'data-path': 'hooks[' + i + ']' },
    h('div', { class: 'grid hook-grid' },
      field(t('URL'), at(p('url'), textInput(x, 'url', { mono: true, keepEmpty: true, placeholder: 'https://example.com/hook' })), null, 'wide'),
      field(t('Events'), at(p('events'), eventsInput(x)), t('Comma-separated; empty means all events.')),
      field(t('Secret'), at(p('secret'), secret), null)),
    h('div', { class: 'row-actions' },
      x.has_secret ? h('button', {
        type: 'button', class: 'link',
        onclick: () => { x.has_secret = false; delete x.secret; touch(); redraw(); },
      }, t('Clear secret')) : null,
      onOff(x),
      h('span', { class: 'spacer' }),
      removeButton(state.config.hooks, i, redraw)));
}

function commandRow(x, i, redraw) {
  const args = h('textarea', {
    class: 'input mono', rows: 3, value: (x.args || []).join('\n'),
    oninput: (e) => {
      const v = e.target.value;
      x.args = v === '' ? [] : v.split('\n').map((s) => s.replace(/\r$/, '')).filter((s) => s !== '');
      touch();
    },
  });
  const p = (key) => 'commands[' + i + '].' + key;
  return h('div', { class: 'sub-card', 'data-path': 'commands[' + i + ']' },
    h('div', { class: 'grid command-grid' },
      field(t('Name'), at(p('name'), textInput(x, 'name', { keepEmpty: true }))),
      field(t('Events'), at(p('events'), eventsInput(x)), t('Comma-separated, at least one.')),
      field(t('Program (full path)'), at(p('path'), textInput(x, 'path', { mono: true, keepEmpty: true, placeholder: '/usr/local/bin/notify' }))),
      field(t('Timeout (seconds, max 300)'), at(p('timeout_seconds'), numberInput(x, 'timeout_seconds', { min: 0, max: 300, removeZero: true, placeholder: '30' }))),
      field(t('Arguments, one per line: {path} {user} {ip} {event} {protocol} {size} {target} {reason} {error}'), at(p('args'), args), null, 'wide')),
    h('div', { class: 'row-actions' },
      check(t('Also send the event as JSON on stdin'), !!x.stdin, (on) => {
        if (on) x.stdin = true; else delete x.stdin;
        touch();
      }),
      onOff(x),
      h('span', { class: 'spacer' }),
      removeButton(state.config.commands, i, redraw)));
}

// Puts text on the clipboard: the clipboard API where the page may use it
// (HTTPS or a loopback address), else the selected text of el and the
// older copy command. Whether it worked.
async function copyText(text, el) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (e) {
    // Refused: fall back to the selection below.
  }
  const range = document.createRange();
  range.selectNodeContents(el);
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  try {
    return document.execCommand('copy');
  } catch (e) {
    return false;
  }
}

async function loadTokens(box) {
  try {
    const res = await api('GET', '/api/tokens');
    tokenPanel.list = (res && res.tokens) || [];
    tokenPanel.error = '';
  } catch (e) {
    if (e.signedOut) return;
    tokenPanel.error = e.message;
  }
  if (box.isConnected) renderTokens(box, false);
}

function renderTokens(box, load) {
  const p = tokenPanel;
  const parts = [];
  if (p.error) parts.push(banner('bad', p.error));
  if (p.created) {
    const code = h('code', { class: 'token-text' }, p.created);
    const copy = h('button', { type: 'button', class: 'btn small copy-token' }, t('Copy'));
    copy.addEventListener('click', async () => {
      const done = await copyText(p.created, code);
      copy.textContent = done ? t('Copied') : t('Select the token and copy it by hand.');
    });
    parts.push(h('div', { class: 'banner good new-token' },
      h('div', { class: 'strong' }, t('Copy this token now. It is not shown again.')),
      h('div', { class: 'token-row' }, code, copy),
      h('button', { type: 'button', class: 'link', onclick: () => { p.created = null; renderTokens(box, false); } }, t('I have copied it'))));
  }
  if (load || p.list === null) {
    parts.push(h('p', { class: 'muted' }, t('Loading…')));
  } else {
    const tbl = table('tokens-table', [t('Label'), t('Access'), t('Created'), t('Last used'), ['', 'actions']]);
    tbl.set(p.list.map((tok) => h('tr', {},
        h('td', { class: 'strong' }, tok.label || ''),
        h('td', {}, tok.scope === 'full' ? pill('warn', t('Full access')) : pill('muted', t('Read only'))),
        h('td', {}, fmtDateTime(tok.created)),
        h('td', {}, tok.last_used ? fmtDateTime(tok.last_used) : h('span', { class: 'muted' }, t('never'))),
        h('td', { class: 'actions' }, h('button', {
          type: 'button', class: 'btn small danger-quiet',
          onclick: async (e) => {
            if (!window.confirm(t('Revoke the token "{label}"? Scripts that use it stop working at once.', { label: tok.label }))) return;
            const b = e.currentTarget;
            b.disabled = true;
            try {
              const res = await api('DELETE', '/api/tokens/' + encodeURIComponent(tok.id));
              p.list = (res && res.tokens) || [];
              p.error = '';
            } catch (err) {
              if (err.signedOut) return;
              p.error = err.message;
            }
            if (box.isConnected) renderTokens(box, false);
          },
        }, t('Revoke'))))), t('No tokens yet.'));
    parts.push(tbl.el);
  }

  const label = h('input', {
    type: 'text', class: 'input', value: p.label, maxlength: 64, autocomplete: 'off',
    placeholder: t('What the token is for'),
    oninput: (e) => { p.label = e.target.value; },
  });
  const scope = h('select', {
    class: 'input', value: p.scope,
    onchange: (e) => { p.scope = e.target.value; },
  }, h('option', { value: 'read' }, t('Read only (GET requests)')), h('option', { value: 'full' }, t('Full access')));
  const create = h('button', { type: 'submit', class: 'btn' }, t('Create token'));
  parts.push(h('form', {
    class: 'token-form',
    onsubmit: async (e) => {
      e.preventDefault();
      create.disabled = true;
      try {
        const res = await api('POST', '/api/tokens', { label: p.label, scope: p.scope });
        p.created = res.token;
        p.label = '';
        p.error = '';
      } catch (err) {
        if (err.signedOut) return;
        p.error = err.message;
        create.disabled = false;
        if (box.isConnected) renderTokens(box, false);
        return;
      }
      if (box.isConnected) loadTokens(box);
    },
  },
  h('div', { class: 'grid' },
    field(t('Label'), label),
    field(t('Access'), scope),
    h('div', { class: 'field end' }, create))));
  parts.push(hint(t('A script sends the token as a bearer token in the Authorization header ("Authorization: Bearer …") to the /api endpoints. A token cannot manage tokens. Only a hash of it is stored.')));
  fillEl(box, parts);
  if (load) loadTokens(box);
}

// ---------------------------------------------------------------------------
// Page events

if (typeof document !== 'undefined' && typeof window !== 'undefined') {
  document.addEventListener('input', (e) => settleProblem(e.target), true);
  document.addEventListener('change', (e) => settleProblem(e.target), true);
  window.addEventListener('resize', () => navEdges());
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && state.timer !== null) tick();
  });
  window.addEventListener('beforeunload', (e) => {
    if (state.dirty) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}
