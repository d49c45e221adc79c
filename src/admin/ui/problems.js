// A refused save, message by message at the settings it names: placing each
// line of the refusal, marking the fields of the view on the page, the
// notice with a link per place, and taking a message back once its setting
// is edited.

import { t, tServer } from './i18n.js';
import { h, root } from './dom.js';
import { protoLabel } from './format.js';
import { state } from './state.js';
import { renderShell } from './router.js';

const PROBLEM_VIEWS = { root: 'servers', servers: 'servers', users: 'accounts', security: 'security', log: 'settings', hooks: 'settings', commands: 'settings' };

// Where one line of the server's refusal belongs: the setting's path as the
// page marks its fields (data-path), the view that shows it, and the label
// the page shows for its card or section.
export function placeProblem(line) {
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
export function markProblems(box) {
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
export function settleProblem(target) {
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
export function dropProblems() {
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

// The notice, and after a refused save the places of its messages: one
// link per card or section, which opens it at the setting.
export function noticeBanner() {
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
