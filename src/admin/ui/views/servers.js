// The Servers view: the shared folder and a card per FTP, FTPS or SFTP
// server, with the settings of its protocol folded under "More settings".

import { t, N_ } from '../i18n.js';
import { h } from '../dom.js';
import { protoLabel } from '../format.js';
import { state, touch } from '../state.js';
import { noticeBanner } from '../problems.js';
import { addButton, at, numberInput, onOff, parseWhole, removeButton, textInput } from '../inputs.js';
import { saveBar } from '../save.js';
import { cardList, check, field, pageHead, panel } from '../widgets.js';

const openServerDetails = new Set(); // places of servers whose "More settings" is open

function lowestFreePort(servers) {
  const used = new Set(servers.map((s) => Number(s.port)));
  let p = 2222;
  while (used.has(p) && p < 65535) p++;
  return p;
}

function viewServers() {
  const c = state.config;
  const list = cardList(c.servers, serverCard, t('No server is configured. Add one to let people connect.'), 'empty-state');
  return [
    pageHead(t('Servers'), t('The FTP, FTPS and SFTP servers that share the folder.')),
    noticeBanner(),
    panel(null,
      field(t('Shared folder'), at('root', textInput(c, 'root', { mono: true, keepEmpty: true })),
        t('Accounts reach only this folder and what lies below it.'))),
    list.el,
    addButton(t('Add server'), 'btn', c.servers,
      () => ({ protocol: 'sftp', bind: '0.0.0.0', port: lowestFreePort(c.servers) }), list.redraw),
    saveBar(),
  ];
}

function serverCard(s, i, redraw) {
  const proto = String(s.protocol || '').toLowerCase();
  const p = (key) => 'servers[' + i + '].' + key;
  const protoSelect = h('select', {
    class: 'input',
    onchange: (e) => {
      s.protocol = e.target.value;
      for (const k of ['passive_ports', 'public_host', 'tls_mode', 'cert_file', 'key_file', 'require_tls_reuse', 'host_key_file']) delete s[k];
      touch();
      redraw();
    },
    value: proto,
  }, [['ftp', 'FTP'], ['ftps', 'FTPS'], ['sftp', 'SFTP']].map(([v, l]) => h('option', { value: v }, l)));
  at(p('protocol'), protoSelect);

  const more = [];
  if (proto === 'ftp' || proto === 'ftps') {
    more.push(field(t('Passive port range'), at(p('passive_ports'), textInput(s, 'passive_ports', { placeholder: '50000-50100', mono: true })),
      t('Ports for data connections, such as 50000-50100. Empty lets the system choose.')));
    more.push(field(t('Public IP address'), at(p('public_host'), textInput(s, 'public_host', { placeholder: '203.0.113.10', mono: true })),
      t('The IPv4 address announced to clients when the server is behind a router.')));
  }
  if (proto === 'ftps') {
    more.push(field(t('Encryption'), at(p('tls_mode'), h('select', {
      class: 'input', value: s.tls_mode || 'explicit',
      onchange: (e) => { s.tls_mode = e.target.value; touch(); },
    }, h('option', { value: 'explicit' }, t('Explicit (AUTH TLS)')), h('option', { value: 'implicit' }, t('Implicit'))))));
    more.push(field(t('Certificate file'), at(p('cert_file'), textInput(s, 'cert_file', { placeholder: t('self-signed if empty'), mono: true }))));
    more.push(field(t('Private key file'), at(p('key_file'), textInput(s, 'key_file', { mono: true }))));
  }
  more.push(field(t('Close idle sessions after (minutes)'),
    at(p('idle_timeout_minutes'), numberInput(s, 'idle_timeout_minutes', { min: 0, max: 10080, removeZero: true, placeholder: proto === 'sftp' ? t('never') : '15' }))));
  if (proto === 'ftps') {
    more.push(h('div', { class: 'field wide check-hinted' },
      check(t('Require TLS session reuse on data connections'), !!s.require_tls_reuse, (on) => {
        if (on) s.require_tls_reuse = true; else delete s.require_tls_reuse;
        touch();
      }),
      h('span', { class: 'field-body' }, h('span', { class: 'hint' },
        t('Keeps another client from taking over a data connection. Some clients, such as Python\'s ftplib, do not reuse the session and cannot transfer files while this is on.')))));
  }
  if (proto === 'sftp') {
    more.push(field(t('Host key file'), at(p('host_key_file'), textInput(s, 'host_key_file', { placeholder: t('created automatically if empty'), mono: true }))));
  }

  const details = h('details', {
    class: 'more', open: openServerDetails.has(i),
    ontoggle: (e) => { if (e.target.open) openServerDetails.add(i); else openServerDetails.delete(i); },
  }, h('summary', {}, t('More settings')), h('div', { class: 'grid' }, more));

  return h('section', { class: ['panel', 'server-card', s.disabled ? 'is-off' : null], 'data-path': 'servers[' + i + ']' },
    h('div', { class: 'card-head' },
      h('h2', { class: 'panel-title' }, protoLabel(proto) || t('Server'), h('span', { class: 'muted mono small' }, ' #' + (i + 1))),
      removeButton(state.config.servers, i, () => {
        // The servers below move up one place, and their open settings with them.
        const opened = [...openServerDetails].filter((x) => x !== i).map((x) => (x > i ? x - 1 : x));
        openServerDetails.clear();
        for (const x of opened) openServerDetails.add(x);
        redraw();
      })),
    h('div', { class: 'grid server-grid' },
      field(t('Protocol'), protoSelect),
      field(t('Listen on IP address'), at(p('bind'), textInput(s, 'bind', { placeholder: '0.0.0.0', mono: true, keepEmpty: true }))),
      field(t('Port'), at(p('port'), h('input', {
        type: 'number', class: 'input num-input', min: 1, max: 65535, step: 1, value: String(s.port == null ? '' : s.port),
        oninput: (e) => { s.port = parseWhole(e.target.value); touch(); },
      }))),
      h('div', { class: 'field check-field' }, onOff(s))),
    details);
}

export default { id: 'servers', label: N_('Servers'), build: viewServers };
