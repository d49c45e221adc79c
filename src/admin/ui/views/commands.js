// The "Event commands" section of Settings: a card per command with its
// name, events, program, time limit, arguments, standard input and switch.

import { t } from '../i18n.js';
import { h } from '../dom.js';
import { state, touch } from '../state.js';
import { addButton, at, eventsInput, numberInput, onOff, removeButton, textInput } from '../inputs.js';
import { banner, cardList, check, field, hint, panel } from '../widgets.js';

// commands: the working copy's list of event commands.
export function commandsPanel(commands) {
  const list = cardList(commands, commandRow, t('No event command yet.'), 'empty-state small');
  return panel(t('Event commands'),
    banner('warn', t('A command runs with the operating-system rights of this server, whatever the event. Use only trusted programs with a full path, and never act on names chosen by clients without checking them.')),
    hint(t('The program is started directly, without a shell. It receives the event in environment variables whose names begin with TARNBAY_. An argument that is exactly a placeholder is replaced by its value and stays one argument. Runs are queued, and their results are written to the activity log.')),
    list.el,
    addButton(t('Add command'), 'btn small', commands, () => ({ name: '', events: [], path: '', args: [] }), list.redraw));
}

function commandRow(x, i, redraw) {
  const args = h('textarea', {
    class: 'input mono', rows: 3, value: (x.args || []).join('\n'),
    oninput: (e) => {
      const v = e.target.value;
      x.args = v === '' ? [] : v.split('\n').map((s) => s.replace(/\r$/, '')).filter((s) => s !== '');
      touch();
    },
  });
  const p = (key) => 'commands[' + i + '].' + key;
  return h('div', { class: 'sub-card', 'data-path': 'commands[' + i + ']' },
    h('div', { class: 'grid command-grid' },
      field(t('Name'), at(p('name'), textInput(x, 'name', { keepEmpty: true }))),
      field(t('Events'), at(p('events'), eventsInput(x)), t('Comma-separated, at least one.')),
      field(t('Program (full path)'), at(p('path'), textInput(x, 'path', { mono: true, keepEmpty: true, placeholder: '/usr/local/bin/notify' }))),
      field(t('Timeout (seconds, max 300)'), at(p('timeout_seconds'), numberInput(x, 'timeout_seconds', { min: 0, max: 300, removeZero: true, placeholder: '30' }))),
      field(t('Arguments, one per line: {path} {user} {ip} {event} {protocol} {size} {target} {reason} {error}'), at(p('args'), args), null, 'wide')),
    h('div', { class: 'row-actions' },
      check(t('Also send the event as JSON on stdin'), !!x.stdin, (on) => {
        if (on) x.stdin = true; else delete x.stdin;
        touch();
      }),
      onOff(x),
      h('span', { class: 'spacer' }),
      removeButton(state.config.commands, i, redraw)));
}
