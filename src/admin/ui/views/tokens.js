// The "API tokens" section of Settings: the tokens with revoke, the form
// that creates one, and the new token shown once with a copy button. Acts on
// the server at once; not part of the working copy.

import { t } from '../i18n.js';
import { api } from '../api.js';
import { h, fillEl } from '../dom.js';
import { fmtDateTime } from '../format.js';
import { banner, field, hint, panel, pill, table } from '../widgets.js';

// Kept across drawings of the view: the list as last read, the form's
// fields, the token just created and the last error.
const tokenPanel = { list: null, label: '', scope: 'read', created: null, error: '' };

export function tokensPanel() {
  const tokenBox = h('div');
  renderTokens(tokenBox, true);
  return panel(t('API tokens'), tokenBox);
}

// Puts text on the clipboard: the clipboard API where the page may use it
// (HTTPS or a loopback address), else the selected text of el and the
// older copy command. Whether it worked.
async function copyText(text, el) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (e) {
    // Refused: fall back to the selection below.
  }
  const range = document.createRange();
  range.selectNodeContents(el);
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  try {
    return document.execCommand('copy');
  } catch (e) {
    return false;
  }
}

async function loadTokens(box) {
  try {
    const res = await api('GET', '/api/tokens');
    tokenPanel.list = (res && res.tokens) || [];
    tokenPanel.error = '';
  } catch (e) {
    if (e.signedOut) return;
    tokenPanel.error = e.message;
  }
  if (box.isConnected) renderTokens(box, false);
}

function renderTokens(box, load) {
  const p = tokenPanel;
  const parts = [];
  if (p.error) parts.push(banner('bad', p.error));
  if (p.created) {
    const code = h('code', { class: 'token-text' }, p.created);
    const copy = h('button', { type: 'button', class: 'btn small copy-token' }, t('Copy'));
    copy.addEventListener('click', async () => {
      const done = await copyText(p.created, code);
      copy.textContent = done ? t('Copied') : t('Select the token and copy it by hand.');
    });
    parts.push(h('div', { class: 'banner good new-token' },
      h('div', { class: 'strong' }, t('Copy this token now. It is not shown again.')),
      h('div', { class: 'token-row' }, code, copy),
      h('button', { type: 'button', class: 'link', onclick: () => { p.created = null; renderTokens(box, false); } }, t('I have copied it'))));
  }
  if (load || p.list === null) {
    parts.push(h('p', { class: 'muted' }, t('Loading…')));
  } else {
    const tbl = table('tokens-table', [t('Label'), t('Access'), t('Created'), t('Last used'), ['', 'actions']]);
    tbl.set(p.list.map((tok) => h('tr', {},
        h('td', { class: 'strong' }, tok.label || ''),
        h('td', {}, tok.scope === 'full' ? pill('warn', t('Full access')) : pill('muted', t('Read only'))),
        h('td', {}, fmtDateTime(tok.created)),
        h('td', {}, tok.last_used ? fmtDateTime(tok.last_used) : h('span', { class: 'muted' }, t('never'))),
        h('td', { class: 'actions' }, h('button', {
          type: 'button', class: 'btn small danger-quiet',
          onclick: async (e) => {
            if (!window.confirm(t('Revoke the token "{label}"? Scripts that use it stop working at once.', { label: tok.label }))) return;
            const b = e.currentTarget;
            b.disabled = true;
            try {
              const res = await api('DELETE', '/api/tokens/' + encodeURIComponent(tok.id));
              p.list = (res && res.tokens) || [];
              p.error = '';
            } catch (err) {
              if (err.signedOut) return;
              p.error = err.message;
            }
            if (box.isConnected) renderTokens(box, false);
          },
        }, t('Revoke'))))), t('No tokens yet.'));
    parts.push(tbl.el);
  }

  const label = h('input', {
    type: 'text', class: 'input', value: p.label, maxlength: 64, autocomplete: 'off',
    placeholder: t('What the token is for'),
    oninput: (e) => { p.label = e.target.value; },
  });
  const scope = h('select', {
    class: 'input', value: p.scope,
    onchange: (e) => { p.scope = e.target.value; },
  }, h('option', { value: 'read' }, t('Read only (GET requests)')), h('option', { value: 'full' }, t('Full access')));
  const create = h('button', { type: 'submit', class: 'btn' }, t('Create token'));
  parts.push(h('form', {
    class: 'token-form',
    onsubmit: async (e) => {
      e.preventDefault();
      create.disabled = true;
      try {
        const res = await api('POST', '/api/tokens', { label: p.label, scope: p.scope });
        p.created = res.token;
        p.label = '';
        p.error = '';
      } catch (err) {
        if (err.signedOut) return;
        p.error = err.message;
        create.disabled = false;
        if (box.isConnected) renderTokens(box, false);
        return;
      }
      if (box.isConnected) loadTokens(box);
    },
  },
  h('div', { class: 'grid' },
    field(t('Label'), label),
    field(t('Access'), scope),
    h('div', { class: 'field end' }, create))));
  parts.push(hint(t('A script sends the token as a bearer token in the Authorization header ("Authorization: Bearer …") to the /api endpoints. A token cannot manage tokens. Only a hash of it is stored.')));
  fillEl(box, parts);
  if (load) loadTokens(box);
}
