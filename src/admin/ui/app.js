// The administration page: one single-page application over the JSON API,
// loaded by index.html as the one module script; the browser loads the
// other modules from its imports. This module only puts the page together:
// the views in menu order, the two screens, the page's own events and the
// start.
//
// Everything is drawn into the element #app with the builder `h` (dom.js);
// nothing that comes from the server is ever parsed as markup. All state
// lives in `state` (state.js) and a few view-local records; everything runs
// on the page's one thread.

import { state } from './state.js';
import { setScreens } from './router.js';
import { settleProblem } from './problems.js';
import { start, tick } from './session.js';
import { drawLogin } from './login.js';
import { drawShell, setViews, updateNavEdges } from './shell.js';
import overview from './views/overview.js';
import dashboard from './views/dashboard.js';
import servers from './views/servers.js';
import accounts from './views/accounts.js';
import security from './views/security.js';
import activity from './views/activity.js';
import settings from './views/settings.js';

setViews([overview, dashboard, servers, accounts, security, activity, settings]);
setScreens({ shell: drawShell, login: drawLogin });

document.addEventListener('input', (e) => settleProblem(e.target), true);
document.addEventListener('change', (e) => settleProblem(e.target), true);
window.addEventListener('resize', () => updateNavEdges());
document.addEventListener('visibilitychange', () => {
  if (!document.hidden && state.timer !== null) tick();
});
window.addEventListener('beforeunload', (e) => {
  if (state.dirty) {
    e.preventDefault();
    e.returnValue = '';
  }
});
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
