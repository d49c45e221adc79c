// The sign-in screen: ends what the previous sign-in left running and asks
// for the administrator password.

import { t } from './i18n.js';
import { api } from './api.js';
import { h, root } from './dom.js';
import { brand } from './widgets.js';
import { state } from './state.js';
import { leaveView } from './router.js';
import { enter, stopPolling } from './session.js';

export function drawLogin(message) {
  state.session++;
  stopPolling();
  leaveView();
  state.loginShown = true;
  const banner = h('div', { class: 'banner bad', role: 'alert', hidden: !message }, message || '');
  const password = h('input', {
    type: 'password', name: 'password', autocomplete: 'current-password',
    class: 'input', id: 'login-password',
  });
  const button = h('button', { type: 'submit', class: 'btn primary wide' }, t('Sign in'));
  const form = h('form', {
    class: 'login-card',
    onsubmit: async (ev) => {
      ev.preventDefault();
      button.disabled = true;
      try {
        const status = await api('POST', '/api/login', { password: password.value });
        state.status = status;
        await enter();
      } catch (e) {
        button.disabled = false;
        if (e.signedOut) return;
        banner.textContent = e.message;
        banner.hidden = false;
        password.focus();
        password.select();
      }
    },
  },
  brand('login-brand'),
  h('p', { class: 'muted' }, t('Sign in with the administrator password.')),
  banner,
  h('label', { class: 'field' }, h('span', { class: 'field-label' }, t('Password')), password),
  button);
  root().replaceChildren(h('div', { class: 'login-page' }, form));
  password.focus();
}
