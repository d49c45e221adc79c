// Moving between the page's two screens: the sign-in form and the shell that
// shows state.view. app.js registers what draws each; a module that sends
// the reader to a screen calls these instead of importing the screen, so no
// module depends on the views that lead back to it.

import { state } from './state.js';

const screens = { shell: () => {}, login: () => {} };

// shell(): draws the shell with the view state.view; login(message): shows
// the sign-in form, with the message above it when there is one.
export function setScreens(drawers) {
  screens.shell = drawers.shell;
  screens.login = drawers.login;
}

export function renderShell() {
  screens.shell();
}

export function showLogin(message) {
  screens.login(message);
}

// Ends the view on the page: its redrawing after each poll, and a timer of
// its own.
export function leaveView() {
  state.refresh = null;
  const leave = state.leave;
  state.leave = null;
  if (leave) leave();
}
