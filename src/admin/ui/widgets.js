// Shared building blocks of the views: headings, panels, banners, pills,
// hints, labelled fields, check boxes, tables and lists of cards. They draw;
// they keep no state of their own.

import { t } from './i18n.js';
import { h, fillEl } from './dom.js';
import { fmtDateTime, fmtNum, fmtTime } from './format.js';

export function icon(name) {
  return h('span', { class: 'icon icon-' + name, 'aria-hidden': 'true' });
}

// The program's name beside its logo, in the element of class cls.
export function brand(cls) {
  return h('div', { class: cls }, h('span', { class: 'logo', 'aria-hidden': 'true' }), 'Fellgate');
}

export function pageHead(title, subtitle) {
  return h('header', { class: 'page-head' },
    h('h1', {}, title),
    subtitle ? h('p', { class: 'muted lead' }, subtitle) : null);
}

export function panel(title, ...body) {
  return h('section', { class: 'panel' }, title ? h('h2', { class: 'panel-title' }, title) : null, body);
}

export function banner(kind, text, extra) {
  return h('div', { class: 'banner ' + kind, role: kind === 'bad' ? 'alert' : null }, text, extra || null);
}

export function pill(kind, text, title) {
  return h('span', { class: 'pill ' + kind, title: title || null }, text);
}

export function hint(text) {
  return h('p', { class: 'hint' }, text);
}

// A labelled control: the label, then the control with its hint below it.
export function field(label, control, hintText, cls) {
  return h('label', { class: ['field', cls] },
    h('span', { class: 'field-label' }, label),
    h('span', { class: 'field-body' }, control, hintText ? h('span', { class: 'hint' }, hintText) : null));
}

export function check(label, checked, onchange, extra) {
  return h('label', { class: 'check' },
    h('input', { type: 'checkbox', checked: !!checked, onchange: (e) => onchange(e.target.checked) }),
    h('span', {}, label), extra || null);
}

// A table with a header row. `set(rows, emptyText)` replaces the body; each
// cell gets its column's name in data-label, which the one-column layout
// shows in front of the cell.
export function table(cls, headers) {
  const tbody = h('tbody');
  const cols = headers.map((x) => (Array.isArray(x) ? x : [x, null]));
  const el = h('div', { class: 'table-wrap' }, h('table', { class: ['table', cls] },
    h('thead', {}, h('tr', {}, cols.map(([label, c]) => h('th', { class: c, scope: 'col' }, label)))),
    tbody));
  const set = (rows, emptyText) => {
    for (const tr of rows) {
      [...tr.children].forEach((td, i) => { if (cols[i] && cols[i][0]) td.setAttribute('data-label', cols[i][0]); });
    }
    if (rows.length) fillEl(tbody, rows);
    else fillEl(tbody, h('tr', { class: 'empty' }, h('td', { colspan: cols.length }, emptyText)));
  };
  return { el, tbody, set };
}

// A list with a card per item, drawn by card(item, i, redraw), or the
// empty text in an element of class emptyCls when there is none. redraw()
// draws it again after the list changed.
export function cardList(items, card, emptyText, emptyCls) {
  const el = h('div', { class: 'stack' });
  const redraw = () => fillEl(el, items.map((x, i) => card(x, i, redraw)),
    items.length ? null : h('div', { class: emptyCls }, emptyText));
  redraw();
  return { el, redraw };
}

export function timeCell(s) {
  return h('td', { class: 'time', title: fmtDateTime(s) }, fmtTime(s));
}

export function dash() {
  return h('span', { class: 'muted' }, '—');
}

// The cells of a blocked address: the address, its ban level and the end.
export function blockedCells(b) {
  return [
    h('td', { class: 'mono' }, b.address || ''),
    h('td', {}, t('level {n}', { n: fmtNum(b.level || 1) })),
    h('td', { title: fmtDateTime(b.until) }, t('until {time}', { time: fmtTime(b.until) })),
  ];
}
