// The page's state and the working copy of the configuration: the one
// record every module reads, the intake of a configuration from the server,
// and `touch`, which every edit of the copy calls. Everything runs on the
// page's one thread.

import { t } from './i18n.js';

export const state = {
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
  // What the view on the page redraws after each poll, and what stops a
  // view's own timer when it is left (both set by the view).
  refresh: null,
  leave: null,
  timer: null,
  ticking: false,
  // Not in the record of the design, needed to keep requests of an ended
  // sign-in from touching the next one.
  session: 0,
  loginShown: false,
};

// Removes count items from list at index, in place (the array others hold
// stays the same one).
export function removeItems(list, index, count) {
  list.copyWithin(index, index + count);
  list.length -= count;
}

// Takes a configuration from the server as the working copy, with every
// list the views edit present.
export function adoptConfig(cfg) {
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

// Marks the working copy as edited.
export function touch() {
  state.dirty = true;
  for (const el of document.querySelectorAll('.unsaved')) el.textContent = t('Unsaved changes');
  // The messages of a refused save stay until their own settings change.
  if (state.notice && state.notice.problems) return;
  state.notice = null;
  for (const el of document.querySelectorAll('.notice')) el.hidden = true;
}
