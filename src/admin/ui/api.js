// The client of the JSON API: one request, its answer, and its errors in
// the active language. A 401 outside sign-in shows the sign-in form and
// ends the call with SignedOut.

import { t, tServer } from './i18n.js';
import { state } from './state.js';
import { showLogin } from './router.js';

export class SignedOut extends Error {
  constructor() {
    super('signed out');
    this.signedOut = true;
  }
}

// The answer's JSON (null when it has none). Fails with the server's message
// translated, and the server's own words in `serverText`.
export async function api(method, path, body) {
  const init = { method, credentials: 'same-origin', headers: {} };
  if (method !== 'GET') {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body === undefined ? {} : body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new Error(t('The server did not answer.'));
  }
  let data = null;
  const type = (res.headers.get('Content-Type') || '').toLowerCase();
  if (type.includes('json')) {
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
  }
  if (res.status === 401 && path !== '/api/login') {
    if (!state.loginShown) {
      const polling = state.timer !== null;
      showLogin(polling ? t('Your session ended. Sign in again.') : '');
    }
    throw new SignedOut();
  }
  if (!res.ok) {
    let msg;
    const raw = data && typeof data.error === 'string' && data.error ? data.error : '';
    if (raw) msg = tServer(raw);
    else msg = res.statusText || t('Request failed');
    const err = new Error(msg);
    err.serverText = raw;
    throw err;
  }
  return data;
}
