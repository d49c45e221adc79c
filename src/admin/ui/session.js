// The sign-in session: the start of the page, entering after sign-in, the
// poll of status, new activity and blocked addresses that feeds every view,
// and signing out.

import { t } from './i18n.js';
import { api } from './api.js';
import { state, adoptConfig, removeItems } from './state.js';
import { renderShell, showLogin } from './router.js';

const POLL_MS = 1500;
const MAX_LOGS = 5000;

export async function start() {
  try {
    const app = await api('GET', '/api/app');
    state.desktop = !!(app && app.desktop);
    state.status = await api('GET', '/api/status');
    await enter();
  } catch (e) {
    if (!e.signedOut) showLogin(e.message);
  }
}

// Opens the shell once signed in, with a fresh copy of the configuration.
export async function enter() {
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

export function stopPolling() {
  if (state.timer !== null) clearInterval(state.timer);
  state.timer = null;
}

export async function tick() {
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

export async function signOut() {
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
