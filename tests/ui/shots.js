// Screenshots of every view at 1280x800 and 390x844, light and dark, taken
// against the mock server, for looking at the page:
//   node tests/ui/shots.js [folder]        (default /tmp/ui-shots)
// Exits 1 when the page logged a console error or violated its CSP.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { startMockServer } = require('./mock-server');
const { launchBrowser, openPage } = require('./browser');

const VIEWS = ['overview', 'dashboard', 'servers', 'accounts', 'security', 'logs', 'settings'];
const SIZES = { wide: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };

async function main() {
  const out = process.argv[2] || '/tmp/ui-shots';
  fs.mkdirSync(out, { recursive: true });
  const mock = await startMockServer();
  const launched = await launchBrowser();
  const all = [];
  try {
    for (const scheme of ['light', 'dark']) {
      for (const [size, viewport] of Object.entries(SIZES)) {
        for (const lang of ['en', 'vi']) {
          if (lang === 'vi' && size === 'phone' && scheme === 'dark') continue;
          const { ctx, page, problems } = await openPage(launched, { viewport, colorScheme: scheme, locale: lang === 'vi' ? 'vi-VN' : 'en-US' });
          // The whole page in one picture: the window is made as tall as the
          // page, so the sticky side bar and save bar sit where a reader sees them.
          const shot = async (name) => {
            await page.waitForTimeout(350);
            const height = await page.evaluate(() => document.documentElement.scrollHeight);
            await page.setViewportSize({ width: viewport.width, height: Math.max(viewport.height, height) });
            await page.waitForTimeout(100);
            await page.screenshot({ path: path.join(out, `${name}-${size}-${scheme}${lang === 'en' ? '' : '-vi'}.png`) });
            await page.setViewportSize(viewport);
          };
          await page.goto(mock.url);
          await page.waitForSelector('#login-password');
          await page.fill('#login-password', 'wrong');
          await page.click('button[type=submit]');
          await page.waitForSelector('.banner.bad:not([hidden])');
          await shot('login');
          await page.fill('#login-password', 'secret');
          await page.click('button[type=submit]');
          await page.waitForSelector('.shell');
          for (const [i, v] of VIEWS.entries()) {
            await page.locator('.nav-item').nth(i).click();
            await page.waitForSelector('.view-' + v);
            if (v === 'dashboard') await page.waitForSelector('.sessions-table tbody tr:not(.empty)');
            if (v === 'settings') await page.waitForSelector('.tokens-table');
            // Every server's folded settings, open, so that they are seen too.
            if (v === 'servers') await page.$$eval('.server-card details', (els) => { for (const e of els) e.open = true; });
            await shot(v);
          }
          await ctx.close();
          for (const p of problems) all.push(`${size}/${scheme}/${lang}: ${p}`);
        }
      }
    }
  } finally {
    await launched.close();
    await mock.close();
  }
  if (all.length) {
    process.stderr.write(all.join('\n') + '\n');
    process.exit(1);
  }
  process.stdout.write(`screenshots in ${out}; no console errors, no CSP violations\n`);
}

main().catch((e) => { process.stderr.write(String(e.stack || e) + '\n'); process.exit(1); });
