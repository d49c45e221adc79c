// The Dashboard view: the counters, who is connected (with disconnect),
// recent file activity, blocked addresses and webhook calls, on a poll of
// its own that runs while the view is on the page.

import { t, tServer, N_ } from '../i18n.js';
import { api } from '../api.js';
import { h } from '../dom.js';
import { fmtBytes, fmtDateTime, fmtNum, fmtSince, protoLabel, toNumber } from '../format.js';
import { eventLabel, knownEvent } from '../events.js';
import { state } from '../state.js';
import { blockedCells, hint, pageHead, panel, pill, table, timeCell } from '../widgets.js';

const DASH_MS = 2000;

const dashLoop = { gen: 0, timer: null };

function stopDash() {
  dashLoop.gen++;
  if (dashLoop.timer !== null) clearTimeout(dashLoop.timer);
  dashLoop.timer = null;
}

function viewDashboard() {
  const gen = ++dashLoop.gen;
  state.leave = stopDash;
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
        h('td', { class: 'event' }, knownEvent(f.event) ? eventLabel(f.event) : String(f.event || '')),
        h('td', {}, f.user || ''),
        h('td', { class: 'mono path' }, String(f.path || '') + (f.target ? ' → ' + f.target : '')),
        h('td', { class: 'num' }, f.event === 'upload' || f.event === 'download' ? fmtBytes(f.bytes) : '')));
      files.set(rows, t('No file activity yet.'));
    }

    const blockList = Array.isArray(d.blocked) ? d.blocked : [];
    const bKey = JSON.stringify(blockList);
    if (bKey !== keys.blocked) {
      keys.blocked = bKey;
      blocked.set(blockList.map((b) => h('tr', {}, blockedCells(b))), t('No address is blocked.'));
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
  // Starts once the view is on the page (leaving the view stops it).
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

export default { id: 'dashboard', label: N_('Dashboard'), build: viewDashboard };
