// The Overview view: whether the servers run (with start and stop), each
// server's state, and the latest events, redrawn after each poll.

import { t, tServer, N_ } from '../i18n.js';
import { api } from '../api.js';
import { h, fillEl } from '../dom.js';
import { fmtDateTime, fmtNum, protoLabel, sessionsPhrase, toNumber } from '../format.js';
import { logRow } from '../events.js';
import { state } from '../state.js';
import { renderShell } from '../router.js';
import { banner, dash, pageHead, panel, pill, table } from '../widgets.js';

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

export default { id: 'overview', label: N_('Overview'), build: viewOverview };
