// Headless Chromium for the page's browser checks: Debian's chromium driven
// by playwright-core (no browser download), a fresh profile per launch, and a
// recorder of console errors, page errors and Content-Security-Policy
// violations for every page opened through `openPage`.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = process.env.TB_CHROMIUM || '/usr/bin/chromium';

function chromiumAvailable() {
  try {
    require.resolve('playwright-core');
  } catch (e) {
    return false;
  }
  return fs.existsSync(CHROMIUM);
}

async function launchBrowser() {
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tb-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-sync'],
  });
  // The persistent context is only the launcher; pages get their own contexts.
  const browser = context.browser();
  return {
    browser,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens a page in a new context. `problems` collects every console error,
// uncaught page error and CSP violation seen on it.
async function openPage(launched, opts) {
  const o = opts || {};
  const ctx = await launched.browser.newContext({
    viewport: o.viewport || { width: 1280, height: 800 },
    colorScheme: o.colorScheme || 'light',
    locale: o.locale || 'en-US',
    timezoneId: o.timezoneId || 'UTC',
    reducedMotion: 'reduce',
  });
  const page = await ctx.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // Chromium logs every error status of a request; those of the API are
    // answers the page handles (401 before sign-in, a refused save).
    const where = (m.location() && m.location().url) || '';
    if (/^Failed to load resource: the server responded with a status of 4\d\d/.test(m.text()) && where.includes('/api/')) return;
    problems.push('console: ' + m.text() + (where ? ' at ' + where : ''));
  });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  await page.exposeBinding('__tbCspViolation', (src, text) => problems.push('CSP: ' + text));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__tbCspViolation(e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sourceFile || '') + ':' + e.lineNumber);
    });
  });
  return { ctx, page, problems };
}

module.exports = { launchBrowser, openPage, chromiumAvailable };
