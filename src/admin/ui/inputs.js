// The controls that edit the working copy of the configuration: text and
// whole-number fields, lists typed as text, on/off, add and remove buttons,
// and `at`, which names the setting a control edits. Each edit calls touch().

import { t } from './i18n.js';
import { h } from './dom.js';
import { touch, removeItems } from './state.js';
import { dropProblems } from './problems.js';
import { check } from './widgets.js';

// Marks el as the control (or card) of the setting at path, as the server
// names it in a refusal ("servers[1].port").
export function at(path, el) {
  el.setAttribute('data-path', path);
  return el;
}

// Sets obj[key] to value, or removes the key when value is empty.
export function setText(obj, key, value) {
  if (value === '') delete obj[key];
  else obj[key] = value;
}

export function parseWhole(text) {
  const s = String(text).trim();
  if (s === '') return 0;
  const n = Number(s);
  return Number.isFinite(n) ? Math.trunc(n) : 0;
}

export function splitList(text, separators) {
  return String(text).split(separators).map((s) => s.trim()).filter((s) => s !== '');
}

// A text field for obj[key]; empty removes the key unless opts.keepEmpty.
// opts: type, mono, placeholder, maxlength, autocomplete, after(value).
export function textInput(obj, key, opts) {
  const o = opts || {};
  return h('input', {
    type: o.type || 'text', class: ['input', o.mono ? 'mono' : null], value: obj[key] == null ? '' : String(obj[key]),
    placeholder: o.placeholder || null, maxlength: o.maxlength || null,
    autocomplete: o.autocomplete || 'off',
    oninput: (e) => {
      if (o.keepEmpty) obj[key] = e.target.value;
      else setText(obj, key, e.target.value);
      touch();
      if (o.after) o.after(e.target.value);
    },
  });
}

// A whole-number field. opts: min, max (clamp), emptyZero (0 shows as empty),
// removeZero (0 or empty removes the key), optional (empty removes the key
// so that the server's default applies, while 0 is kept as a value),
// placeholder.
export function numberInput(obj, key, opts) {
  const o = opts || {};
  const show = () => {
    const v = obj[key];
    if (v === undefined || v === null) return '';
    if ((o.emptyZero || o.removeZero) && v === 0) return '';
    return String(v);
  };
  const input = h('input', {
    type: 'number', class: 'input num-input', inputmode: 'numeric', step: 1,
    min: o.min != null ? o.min : null, max: o.max != null ? o.max : null,
    placeholder: o.placeholder || null, value: show(),
    oninput: (e) => {
      if (o.optional && String(e.target.value).trim() === '') {
        delete obj[key];
        touch();
        return;
      }
      let n = parseWhole(e.target.value);
      if (o.min != null && n < o.min) n = o.min;
      if (o.max != null && n > o.max) n = o.max;
      if (o.removeZero && n === 0) delete obj[key];
      else obj[key] = n;
      touch();
    },
    onchange: () => { input.value = show(); },
  });
  return input;
}

// The events of a webhook or command, typed as a comma-separated list.
export function eventsInput(obj) {
  return h('input', {
    type: 'text', class: 'input mono', value: (obj.events || []).join(', '),
    placeholder: t('all events'),
    oninput: (e) => { obj.events = splitList(e.target.value, ','); touch(); },
  });
}

// "Turned on": unchecking sets obj.disabled.
export function onOff(obj) {
  return check(t('Turned on'), !obj.disabled, (on) => {
    if (on) delete obj.disabled; else obj.disabled = true;
    touch();
  });
}

// The "+ label" button under a list of the working copy: adds make()'s item
// to list and redraws it. Messages of a refused save go, as their numbers
// no longer match the cards. cls: the button's classes.
export function addButton(label, cls, list, make, redraw) {
  return h('div', { class: 'add-row' }, h('button', {
    type: 'button', class: cls,
    onclick: () => { list.push(make()); dropProblems(); touch(); redraw(); },
  }, '+ ', label));
}

// Removes the item i of list (one of the working copy's lists), then redraws.
export function removeButton(list, i, redraw) {
  return h('button', {
    type: 'button', class: 'btn small danger-quiet',
    onclick: () => { removeItems(list, i, 1); dropProblems(); touch(); redraw(); },
  }, t('Remove'));
}
