// The Settings view: the page's language, then the sections of their own
// modules (activity log, webhooks, event commands, API tokens).

import { t, tbLang, N_ } from '../i18n.js';
import { h } from '../dom.js';
import { renderShell } from '../router.js';
import { state } from '../state.js';
import { noticeBanner } from '../problems.js';
import { saveBar } from '../save.js';
import { field, pageHead, panel } from '../widgets.js';
import { logPanel } from './log.js';
import { webhooksPanel } from './webhooks.js';
import { commandsPanel } from './commands.js';
import { tokensPanel } from './tokens.js';

function viewSettings() {
  const c = state.config;

  const langSelect = h('select', {
    class: 'input narrow',
    value: tbLang.choice,
    onchange: (e) => { tbLang.set(e.target.value); renderShell(); },
  }, h('option', { value: 'auto' }, t('Automatic')),
  tbLang.languages.map((l) => h('option', { value: l.code }, l.name + ' (' + l.code + ')')));

  return [
    pageHead(t('Settings'), t('Language, the activity log, webhooks, event commands and API tokens.')),
    noticeBanner(),
    panel(t('Language'),
      field(t('Language of this page'), langSelect,
        t('Automatic follows the language of the browser. The choice is stored in this browser only.'))),
    logPanel(c.log),
    webhooksPanel(c.hooks),
    commandsPanel(c.commands),
    tokensPanel(),
    saveBar(),
  ];
}

export default { id: 'settings', label: N_('Settings'), build: viewSettings };
