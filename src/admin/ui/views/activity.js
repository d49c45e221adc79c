// The Activity view: the events held by the page, newest first, with a
// filter, "problems only", pause, paging and the CSV export.

import { t, tbLang, N_ } from '../i18n.js';
import { h, fillEl } from '../dom.js';
import { fmtNum } from '../format.js';
import { eventDetails, eventLabel, logRow } from '../events.js';
import { state } from '../state.js';
import { check, pageHead, table } from '../widgets.js';

// Rows of the Activity view drawn at once; older ones are a page away.
const PAGE_ROWS = 100;

function viewActivity() {
  const act = table('activity-table', [t('Time'), t('Event'), t('Protocol'), t('Account'), t('Client'), t('Details')]);
  const count = h('span', { class: 'count muted', role: 'status' });
  const newer = h('button', { type: 'button', class: 'btn small', onclick: () => turn(-1) }, t('Newer'));
  const older = h('button', { type: 'button', class: 'btn small', onclick: () => turn(1) }, t('Older'));
  const place = h('span', { class: 'pager-place muted' });
  const pager = h('div', { class: 'pager', hidden: true }, newer, place, older);
  const panelEl = h('section', { class: 'panel' });
  let lastKey = null;
  let newest = 0; // id of the newest matching entry at the last drawing
  // Opening the view shows the newest entries again.
  state.logPage = 0;
  state.logAnchor = null;

  // Only one page of rows is ever on the page, however many entries are
  // held: the matching entries are counted, and rows are made for the page
  // shown. Paging back pins the list at the newest entry seen then, so new
  // events do not move the rows being read.
  const draw = (force) => {
    const filter = state.logFilter.trim().toLowerCase();
    const key = JSON.stringify([state.lastLogId, state.logs.length, filter, state.logProblemsOnly, tbLang.active, state.logPage, state.logAnchor]);
    if (!force && key === lastKey) return;
    lastKey = key;
    const first = state.logPage * PAGE_ROWS;
    const anchor = state.logAnchor;
    const rows = [];
    let matched = 0;
    let above = 0; // matching entries newer than the anchor
    newest = 0;
    for (let i = state.logs.length - 1; i >= 0; i--) {
      const e = state.logs[i];
      if (state.logProblemsOnly && e.level === 'INFO') continue;
      if (filter) {
        const a = e.attrs || {};
        const hay = [eventLabel(e.event), a.proto, a.user, a.remote, eventDetails(a)]
          .map((x) => (x == null ? '' : String(x))).join(' ').toLowerCase();
        if (!hay.includes(filter)) continue;
      }
      matched++;
      if (!newest) newest = e.id;
      if (anchor !== null && e.id > anchor) {
        above++;
        continue;
      }
      const k = matched - above - 1;
      if (k >= first && k < first + PAGE_ROWS) rows.push(logRow(e, true));
    }
    const pinned = matched - above;
    if (state.logPage > 0 && first >= pinned) {
      // Fewer entries than before (a filter, or old entries dropped): the last page.
      state.logPage = Math.max(0, Math.ceil(pinned / PAGE_ROWS) - 1);
      if (state.logPage === 0) state.logAnchor = null;
      draw(true);
      return;
    }
    count.textContent = matched === 1 ? t('{n} event', { n: fmtNum(matched) }) : t('{n} events', { n: fmtNum(matched) });
    pager.hidden = matched <= PAGE_ROWS && state.logPage === 0;
    newer.disabled = state.logPage === 0;
    older.disabled = first + PAGE_ROWS >= pinned;
    place.textContent = t('{from}–{to} of {total}', {
      from: fmtNum(rows.length ? above + first + 1 : 0), to: fmtNum(above + first + rows.length), total: fmtNum(matched),
    });
    act.set(rows, state.logs.length ? t('No event matches.') : t('Nothing has happened yet.'));
  };
  const turn = (step) => {
    if (state.logPage === 0 && step > 0) state.logAnchor = newest;
    state.logPage = Math.max(0, state.logPage + step);
    if (state.logPage === 0) state.logAnchor = null;
    draw(true);
    if (panelEl.getBoundingClientRect().top < 0) panelEl.scrollIntoView({ block: 'start' });
  };
  // A new filter starts again at the newest entries.
  const restart = () => {
    state.logPage = 0;
    state.logAnchor = null;
    draw(true);
  };
  state.refresh = () => { if (!state.logPaused) draw(false); };

  const toolbar = h('div', { class: 'toolbar' },
    h('input', {
      type: 'search', class: 'input filter', placeholder: t('Filter by account, address, file…'), value: state.logFilter,
      'aria-label': t('Filter by account, address, file…'),
      oninput: (e) => { state.logFilter = e.target.value; restart(); },
    }),
    check(t('Problems only'), state.logProblemsOnly, (on) => { state.logProblemsOnly = on; restart(); }),
    check(t('Pause'), state.logPaused, (on) => { state.logPaused = on; if (!on) draw(true); }),
    h('span', { class: 'spacer' }),
    count,
    h('a', { class: 'btn small', href: '/api/logs.csv', download: '' }, t('Export CSV')));

  draw(true);
  fillEl(panelEl, toolbar, act.el, pager);
  return [pageHead(t('Activity'), t('Everything that happened, newest first.')), panelEl];
}

export default { id: 'logs', label: N_('Activity'), build: viewActivity };
