// The save bar of the editing views: saving the working copy, after asking
// when the restart would disconnect people, and the notice that follows (a
// refusal goes to problems.js, line by line).

import { t, tServer } from './i18n.js';
import { api } from './api.js';
import { h } from './dom.js';
import { toNumber, sessionsPhrase, transfersPhrase } from './format.js';
import { state, adoptConfig } from './state.js';
import { renderShell } from './router.js';
import { placeProblem } from './problems.js';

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

export function saveBar() {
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
