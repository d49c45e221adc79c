// The shell around the views: the side bar with the menu (sideways with
// scroll arrows in the one-column layout), the version and sign-out, and
// the main area holding the view state.view.

import { t } from './i18n.js';
import { h, root } from './dom.js';
import { state } from './state.js';
import { leaveView } from './router.js';
import { markProblems } from './problems.js';
import { signOut } from './session.js';
import { brand, icon } from './widgets.js';

// The views in menu order: { id, label (marked with N_), build() }, where
// build returns the view's content and may set state.refresh and state.leave.
let views = [];

export function setViews(list) {
  views = list;
}

// Updates the menu's scroll arrows (set by drawShell; the window's size
// changes what fits).
let navEdges = () => {};

export function updateNavEdges() {
  navEdges();
}

export function drawShell() {
  leaveView();
  if (!views.some((v) => v.id === state.view)) state.view = 'overview';
  const nav = views.map(({ id, label }) => h('button', {
    type: 'button', class: 'nav-item', 'aria-current': state.view === id ? 'page' : null,
    onclick: () => {
      if (!(state.notice && state.notice.problems)) state.notice = null;
      state.view = id;
      drawShell();
      window.scrollTo(0, 0);
    },
  }, icon(id), h('span', {}, t(label))));
  // In the one-column layout the menu scrolls sideways: arrows at the ends
  // that have more show it, and move it a screen at a time.
  const navEl = h('nav', { class: 'nav', 'aria-label': t('Sections') }, nav);
  const scroller = (dir, text) => h('button', {
    type: 'button', class: 'nav-more nav-more-' + dir, 'aria-label': text, title: text, tabindex: -1,
    onclick: () => navEl.scrollBy({ left: (dir === 'left' ? -1 : 1) * Math.max(80, navEl.clientWidth * 0.7), behavior: 'smooth' }),
  }, dir === 'left' ? '‹' : '›');
  const navWrap = h('div', { class: 'nav-wrap' }, scroller('left', t('Earlier sections')), navEl, scroller('right', t('More sections')));
  const edges = () => {
    const more = navEl.scrollWidth - navEl.clientWidth;
    navWrap.classList.toggle('more-left', more > 1 && navEl.scrollLeft > 1);
    navWrap.classList.toggle('more-right', more > 1 && navEl.scrollLeft < more - 1);
  };
  navEl.addEventListener('scroll', edges, { passive: true });
  navEdges = edges;
  const version = state.status && state.status.version ? state.status.version : '';
  const side = h('aside', { class: 'side' },
    brand('brand'),
    navWrap,
    h('div', { class: 'side-foot' },
      h('span', { class: 'version' }, t('Version {version}', { version })),
      h('button', { type: 'button', class: 'btn quiet small', onclick: signOut }, t('Sign out'))));
  const build = views.find((v) => v.id === state.view).build;
  const main = h('main', { class: 'main' }, h('div', { class: 'view view-' + state.view }, build()));
  root().replaceChildren(h('div', { class: 'shell' }, side, main));
  markProblems(main);
  // In the one-column layout the menu scrolls sideways: keep the current view in sight.
  const current = side.querySelector('[aria-current="page"]');
  if (current && navEl.scrollWidth > navEl.clientWidth) {
    navEl.scrollLeft = current.offsetLeft - navEl.offsetLeft - (navEl.clientWidth - current.offsetWidth) / 2;
  }
  edges();
  if (state.refresh) state.refresh();
}
