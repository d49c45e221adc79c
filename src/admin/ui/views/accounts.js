// The Accounts view: a card per account with its name, password, home
// folder and permissions.

import { t, N_ } from '../i18n.js';
import { h } from '../dom.js';
import { state, touch } from '../state.js';
import { noticeBanner } from '../problems.js';
import { addButton, at, removeButton, splitList, textInput } from '../inputs.js';
import { saveBar } from '../save.js';
import { cardList, check, field, pageHead } from '../widgets.js';

const PERMS = [
  ['read', N_('Download')],
  ['write', N_('Upload')],
  ['delete', N_('Delete')],
  ['list', N_('List')],
];

function viewAccounts() {
  const c = state.config;
  const list = cardList(c.users, accountCard, t('No account yet. Add one so that people can sign in.'), 'empty-state');
  return [
    pageHead(t('Accounts'), t('Who may sign in to the file servers, and what they may do.')),
    noticeBanner(),
    h('p', { class: 'intro' }, t('Each account is confined to its home folder below the shared folder. An empty home folder means a personal folder named after the account; a single dot (.) gives the whole shared folder.')),
    list.el,
    addButton(t('Add account'), 'btn', c.users, () => ({ username: '', password: '', home: '', permissions: ['read', 'list'] }), () => {
      list.redraw();
      const inputs = list.el.querySelectorAll('.account-name');
      if (inputs.length) inputs[inputs.length - 1].focus();
    }),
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
      h('div', { class: 'field remove-field' }, removeButton(state.config.users, i, redraw))),
    field(t('SSH public keys'), keys, t('For SFTP: one key per line, as in an authorized_keys file, without options such as from="…".'), 'keys-field'),
    fingerprints,
    at(p('permissions'), h('div', { class: 'perms' }, h('span', { class: 'field-label' }, t('May:')), perms)));
}

export default { id: 'accounts', label: N_('Accounts'), build: viewAccounts };
