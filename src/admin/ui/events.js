// The events of the activity log as the page shows them: their names in
// words, the one-line details of an entry, and the table row of an entry
// (Overview and Activity).

import { t, tServer, N_ } from './i18n.js';
import { h } from './dom.js';
import { fmtBytes, fmtNum, protoLabel } from './format.js';
import { timeCell } from './widgets.js';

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

// Whether the page has words for the event of that name.
export function knownEvent(name) {
  return Object.prototype.hasOwnProperty.call(EVENTS, name);
}

// The event's name in words; an unknown one with its underscores as spaces.
export function eventLabel(name) {
  const n = String(name == null ? '' : name);
  if (knownEvent(n)) return t(EVENTS[n]);
  return n.replace(/_/g, ' ');
}

function present(v) {
  return v !== undefined && v !== null && v !== '';
}

export function eventDetails(attrs) {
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

function levelClass(level) {
  if (level === 'ERROR') return 'lvl-error';
  if (level === 'WARN') return 'lvl-warn';
  return null;
}

export function logRow(e, withClient) {
  const a = e.attrs || {};
  return h('tr', { class: levelClass(e.level) },
    timeCell(e.time),
    h('td', { class: 'event' }, eventLabel(e.event)),
    h('td', {}, protoLabel(a.proto)),
    h('td', {}, a.user == null ? '' : String(a.user)),
    withClient ? h('td', { class: 'mono' }, a.remote == null ? '' : String(a.remote)) : null,
    h('td', { class: 'details' }, eventDetails(a)));
}
