// The save bar of the editing views: saving the working copy, after asking
// when the save would disconnect people, and the notice that follows (a
// refusal goes to problems.js, line by line).

import { t, tServer } from './i18n.js';
import { api } from './api.js';
import { h } from './dom.js';
import { toNumber, sessionsPhrase, transfersPhrase } from './format.js';
import { state, adoptConfig } from './state.js';
import { renderShell } from './router.js';
import { placeProblem } from './problems.js';

// How many sessions and transfers saving the working copy would close, as
// the server works it out from the same comparison the save makes; null
// when the servers are not running or the server refuses the copy (the
// save then says why).
async function saveCloses() {
  const st = state.status;
  if (!st || !st.running) return null;
  let closed = [];
  try {
    const p = await api('POST', '/api/config/preview', state.config);
    closed = (p && Array.isArray(p.closed)) ? p.closed : [];
  } catch (e) {
    if (e.signedOut) throw e;
    return null;
  }
  let transfers = 0;
  for (const s of closed) transfers += toNumber(s.transfers);
  return { sessions: closed.length, transfers };
}

// What a save did to the running servers, from its answer.
function savedText(res) {
  const names = (v) => (Array.isArray(v) ? v.join(', ') : '');
  const parts = [];
  if (names(res.restarted)) parts.push(t('Restarted: {servers}.', { servers: names(res.restarted) }));
  if (names(res.stopped)) parts.push(t('Stopped: {servers}.', { servers: names(res.stopped) }));
  const closed = Array.isArray(res.closed) ? res.closed.length : 0;
  if (closed > 0) parts.push(t('Closed {sessions}.', { sessions: sessionsPhrase(closed) }));
  return parts.length ? [t('Saved.'), ...parts].join(' ') : t('Saved. Every server kept running.');
}

export function saveBar() {
  const button = h('button', { type: 'button', class: 'btn primary' }, t('Save and apply'));
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      // Saving closes the sessions of the servers it restarts and of the
      // accounts it changes.
      const live = await saveCloses();
      if (live && live.sessions > 0) {
        const question = live.transfers > 0
          ? t('Saving disconnects {sessions}, cutting off {transfers}. Save now?',
            { sessions: sessionsPhrase(live.sessions), transfers: transfersPhrase(live.transfers) })
          : t('Saving disconnects {sessions}. Save now?', { sessions: sessionsPhrase(live.sessions) });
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
        state.notice = { text: savedText(res), good: true };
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
