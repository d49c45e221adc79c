// The "Webhooks" section of Settings: a card per webhook with its URL,
// events, secret and switch.

import { t } from '../i18n.js';
import { h } from '../dom.js';
import { state, touch } from '../state.js';
import { addButton, at, eventsInput, onOff, removeButton, setText, textInput } from '../inputs.js';
import { cardList, field, hint, panel } from '../widgets.js';

// hooks: the working copy's list of webhooks.
export function webhooksPanel(hooks) {
  const list = cardList(hooks, hookRow, t('No webhook yet.'), 'empty-state small');
  return panel(t('Webhooks'),
    hint(t('Each event is sent as a JSON POST to the URL, signed in the header X-Tarnbay-Signature when a secret is set.')),
    list.el,
    addButton(t('Add webhook'), 'btn small', hooks, () => ({ url: '', events: [] }), list.redraw));
}

function hookRow(x, i, redraw) {
  const secret = h('input', {
    type: 'password', class: 'input', value: '', autocomplete: 'new-password',
    placeholder: x.has_secret ? t('unchanged') : t('none'),
    oninput: (e) => { setText(x, 'secret', e.target.value); touch(); },
  });
  const p = (key) => 'hooks[' + i + '].' + key;
  return h('div', { class: 'sub-card', 'data-path': 'hooks[' + i + ']' },
    h('div', { class: 'grid hook-grid' },
      field(t('URL'), at(p('url'), textInput(x, 'url', { mono: true, keepEmpty: true, placeholder: 'https://example.com/hook' })), null, 'wide'),
      field(t('Events'), at(p('events'), eventsInput(x)), t('Comma-separated; empty means all events.')),
      field(t('Secret'), at(p('secret'), secret), null)),
    h('div', { class: 'row-actions' },
      x.has_secret ? h('button', {
        type: 'button', class: 'link',
        onclick: () => { x.has_secret = false; delete x.secret; touch(); redraw(); },
      }, t('Clear secret')) : null,
      onOff(x),
      h('span', { class: 'spacer' }),
      removeButton(state.config.hooks, i, redraw)));
}
