// The Security view: sign-in protection and its repeat bans, the blocked
// addresses (with unblock, redrawn after each poll), the allow and deny
// lists, and the connection limits.

import { t, N_ } from '../i18n.js';
import { api } from '../api.js';
import { h } from '../dom.js';
import { fmtNum } from '../format.js';
import { state, touch } from '../state.js';
import { noticeBanner } from '../problems.js';
import { at, numberInput, splitList } from '../inputs.js';
import { saveBar } from '../save.js';
import { blockedCells, field, hint, pageHead, panel, table } from '../widgets.js';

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
      blockedCells(b),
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

export default { id: 'security', label: N_('Security'), build: viewSecurity };
