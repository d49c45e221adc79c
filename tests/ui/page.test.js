// The page's behaviour in headless Chromium against the mock API server:
// sign-in, polling, the editing views and their save, the actions that act at
// once, translation, session expiry; and on every page no console error and
// no Content-Security-Policy violation. Skipped when Chromium or
// playwright-core is not installed.
//   node --test tests/ui/
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startMockServer } = require('./mock-server');
const { launchBrowser, openPage, chromiumAvailable } = require('./browser');

// In CI a missing browser is a failure, not a reason to skip.
const skip = chromiumAvailable() || process.env.CI ? false : 'chromium or playwright-core is not installed';

let launched;
test.before(async () => { if (!skip) launched = await launchBrowser(); });
test.after(async () => { if (launched) await launched.close(); });

// A signed-in page on a fresh mock. Dialogs are answered by `answers`
// (a list of true/false, oldest first; accepted when it runs out).
async function signedIn(t, opts) {
  const o = opts || {};
  const mock = await startMockServer(o.mock);
  const opened = await openPage(launched, o);
  const { page, problems } = opened;
  const dialogs = [];
  const answers = o.answers || [];
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    if (d.type() === 'beforeunload') return d.dismiss();
    return answers.length && !answers.shift() ? d.dismiss() : d.accept();
  });
  t.after(async () => {
    await opened.ctx.close();
    await mock.close();
    assert.deepEqual(problems, [], 'console errors or CSP violations');
  });
  await page.goto(mock.url);
  await page.fill('#login-password', mock.state.password);
  await page.click('button[type=submit]');
  await page.waitForSelector('.shell');
  return { mock, page, dialogs };
}

async function go(page, name) {
  await page.click(`.nav-item >> text="${name}"`);
}

test('sign-in: wrong password, lock-out after five, then the right password', { skip }, async (t) => {
  const mock = await startMockServer();
  const { ctx, page, problems } = await openPage(launched);
  t.after(async () => { await ctx.close(); await mock.close(); });
  await page.goto(mock.url);
  await page.waitForSelector('#login-password');
  // First visit: the form without a message.
  assert.equal(await page.isHidden('.login-card .banner'), true);
  for (let i = 0; i < 5; i++) {
    await page.fill('#login-password', 'nope' + i);
    await page.click('button[type=submit]');
    await page.waitForFunction(() => !document.querySelector('button[type=submit]').disabled);
    assert.equal(await page.textContent('.login-card .banner'), 'wrong password');
  }
  // The password is selected for retyping.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'login-password');
  await page.fill('#login-password', 'secret');
  await page.click('button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('button[type=submit]').disabled);
  assert.equal(await page.textContent('.login-card .banner'), 'too many wrong passwords; try again in a minute');
  mock.state.failures.clear();
  await page.click('button[type=submit]');
  await page.waitForSelector('.shell');
  assert.match(await page.textContent('.side .version'), /Version 1\.0\.0/);
  assert.deepEqual(problems, []);
});

test('overview: stop and start, status and recent activity follow the polls', { skip }, async (t) => {
  const { mock, page } = await signedIn(t);
  await page.waitForSelector('.status-word >> text=Running');
  await page.click('button >> text="Stop servers"');
  await page.waitForSelector('.status-word >> text=Stopped');
  assert.equal(await page.getAttribute('.status-panel .btn', 'class'), 'btn primary');
  mock.state.failNextStart = 'ftp server on 0.0.0.0:2121: listen tcp 0.0.0.0:2121: bind: address already in use';
  await page.click('button >> text="Start servers"');
  await page.waitForSelector('.dot.error');
  await page.waitForSelector('.banner.bad >> text=/address already in use/');
  mock.state.failNextStart = '';
  await page.click('button >> text="Start servers"');
  await page.waitForSelector('.status-word >> text=Running');
  mock.addEntry('INFO', 'upload', { proto: 'ftp', user: 'carol', remote: '127.0.0.1:4000', path: '/new-file.bin', bytes: 2048 });
  await page.waitForSelector('.activity-table >> text=/new-file.bin · 2.0 KB/', { timeout: 4000 });
});

test('activity: new entries, filter, problems only, pause and the CSV link', { skip }, async (t) => {
  const { mock, page } = await signedIn(t);
  await go(page, 'Activity');
  await page.waitForSelector('.activity-table tbody tr:not(.empty)');
  const total = mock.state.entries.length;
  await page.waitForSelector(`.count >> text="${total} events"`);
  await page.fill('.filter', 'holiday');
  const rows = await page.$$eval('.activity-table tbody tr', (trs) => trs.map((tr) => tr.textContent));
  assert.ok(rows.length >= 2 && rows.every((r) => r.includes('holiday')), rows.join('\n'));
  await page.fill('.filter', 'no such thing anywhere');
  await page.waitForSelector('.activity-table >> text="No event matches."');
  await page.fill('.filter', '');
  await page.check('label.check:has-text("Problems only") input');
  const levels = await page.$$eval('.activity-table tbody tr', (trs) => trs.map((tr) => tr.className));
  assert.ok(levels.every((c) => /lvl-(warn|error)/.test(c)), levels.join(','));
  await page.uncheck('label.check:has-text("Problems only") input');
  await page.check('label.check:has-text("Pause") input');
  mock.addEntry('WARN', 'login_failed', { proto: 'sftp', user: 'paused-user', remote: '127.0.0.9:1' });
  await page.waitForTimeout(2000);
  assert.equal(await page.$('.activity-table >> text=paused-user'), null);
  await page.uncheck('label.check:has-text("Pause") input');
  await page.waitForSelector('.activity-table >> text=paused-user');
  await page.waitForSelector(`.count >> text="${total + 1} events"`);
  assert.equal(await page.getAttribute('a >> text="Export CSV"', 'href'), '/api/logs.csv');
});

test('dashboard: cards, disconnecting, and a session that has gone in Vietnamese', { skip }, async (t) => {
  const { mock, page, dialogs } = await signedIn(t, { locale: 'vi-VN' });
  await go(page, 'Bảng theo dõi');
  await page.waitForSelector('.sessions-table tbody tr:not(.empty)');
  assert.equal(await page.textContent('.card:nth-child(1) .card-value'), '3');
  assert.match(await page.textContent('.card:nth-child(5)'), /1/);
  assert.equal(await page.getAttribute('.card:nth-child(5)', 'class'), 'card bad');
  // A button kept between polls: the rows are not rebuilt while nothing changes.
  const marked = await page.evaluate(() => { document.querySelector('.sessions-table .actions button').dataset.kept = '1'; return true; });
  assert.ok(marked);
  mock.state.sessions[0].bytes_up += 1024 * 1024;
  await page.waitForFunction(() => /8\.4 MB|8,4 MB/.test(document.querySelector('.sessions-table .transfer').textContent), null, { timeout: 5000 });
  assert.equal(await page.getAttribute('.sessions-table .actions button', 'data-kept'), '1');
  // The session ends on its own just before the click arrives (the page
  // learns of it only at its next poll).
  mock.state.sessions.shift();
  await page.click('.sessions-table .actions button >> nth=0');
  await page.waitForSelector('.banner.bad >> text="không có phiên này; có thể nó đã kết thúc"');
  assert.match(dialogs[0], /Ngắt kết nối admin \(192\.168\.1\.23:51234\)\?/);
  await page.waitForFunction(() => document.querySelectorAll('.sessions-table tbody tr').length === 2, null, { timeout: 5000 });
  await page.click('.sessions-table .actions button >> nth=0');
  await page.waitForFunction(() => document.querySelectorAll('.sessions-table tbody tr').length === 1, null, { timeout: 5000 });
  assert.deepEqual(mock.state.sessions.map((s) => s.user), ['']);
});

test('accounts and servers: refused save shows the server, then saved and applied', { skip }, async (t) => {
  const { mock, page } = await signedIn(t);
  await go(page, 'Accounts');
  await page.click('button >> text=Add account');
  const card = page.locator('.account-card').last();
  assert.equal(await card.locator('input[type=password]').getAttribute('placeholder'), 'required');
  await card.locator('.account-name').fill('admin');
  assert.equal(await card.locator('input[type=password]').getAttribute('placeholder'), 'unchanged');
  await card.locator('.account-name').fill('carol');
  assert.equal(await card.locator('input[type=password]').getAttribute('placeholder'), 'required');
  await page.waitForSelector('.unsaved >> text="Unsaved changes"');
  await page.click('button >> text="Save and apply"');
  await page.waitForSelector('.notice.bad >> text=\'account "carol" is new and needs a password\'');
  await page.locator('.account-card').last().locator('input[type=password]').fill('pw-carol');
  await page.locator('.account-card').last().locator('label.check:has-text("Upload") input').check();
  await page.click('button >> text="Save and apply"');
  await page.waitForSelector('.notice.good >> text="Saved. The servers restarted with the new settings."');
  assert.equal(await page.locator('.account-card').last().locator('input[type=password]').getAttribute('placeholder'), 'unchanged');
  const carol = mock.state.config.users.find((u) => u.username === 'carol');
  assert.deepEqual(carol.permissions, ['read', 'write', 'list']);
  assert.equal(await page.textContent('.unsaved'), '');

  await go(page, 'Servers');
  await page.click('button >> text=Add server');
  await page.click('button >> text=Add server');
  const ports = await page.$$eval('.server-card input[type=number][min="1"]', (els) => els.map((e) => e.value));
  assert.deepEqual(ports.slice(-2), ['2223', '2224']);
  // FTPS to SFTP drops the FTPS-only settings.
  const ftps = page.locator('.server-card').nth(1);
  await ftps.locator('select').first().selectOption('sftp');
  await page.click('button >> text="Save and apply"');
  await page.waitForSelector('.notice.good');
  const saved = mock.state.config.servers;
  assert.deepEqual(saved.map((s) => [s.protocol, s.port]), [['ftp', 2121], ['sftp', 2990], ['sftp', 2222], ['sftp', 2223], ['sftp', 2224]]);
  assert.equal(saved[1].tls_mode, undefined);
});

test('security: unblock, allow list split at commas, limit fields', { skip }, async (t) => {
  const { mock, page } = await signedIn(t);
  await go(page, 'Security');
  await page.waitForSelector('.blocked-table >> text=203.0.113.9');
  await page.click('.blocked-table button >> text=Unblock');
  await page.waitForSelector('.blocked-table >> text="No address is blocked."');
  assert.deepEqual(mock.state.blocked, []);
  await page.locator('textarea').first().fill('192.168.1.0/24, 10.0.0.5\n\n');
  await page.locator('label.field:has-text("Largest upload") input').fill('');
  assert.equal(await page.locator('label.field:has-text("Largest upload") input').getAttribute('placeholder'), 'no limit');
  await page.locator('label.field:has-text("Connections at once per address") input').fill('');
  await page.click('button >> text="Save and apply"');
  await page.waitForSelector('.notice.good');
  assert.deepEqual(mock.state.config.security.allow, ['192.168.1.0/24', '10.0.0.5']);
  assert.equal(mock.state.config.security.max_upload_mb, 0);
  assert.equal(mock.state.config.security.max_connections_per_ip, 0);
});

test('security limits that may be left out and FTPS session reuse: edited, cleared, saved, kept', { skip }, async (t) => {
  const { mock, page } = await signedIn(t, {
    mock: {
      configure: (c) => {
        Object.assign(c.security, { login_grace_seconds: 30, max_unauthenticated_per_ip: 0, some_later_key: 7 });
        c.servers[1].some_later_key = 'kept';
      },
    },
  });
  const limit = (label) => page.locator(`label.field:has-text("${label}") input`);
  const grace = () => limit('Time to sign in (seconds)');
  const unauth = () => limit('Connections not signed in, per address');
  const rate = () => limit('New connections per address per minute');
  await go(page, 'Security');
  // A set value, 0 (a limit turned off, not the default) and an absent key.
  assert.deepEqual([await grace().inputValue(), await unauth().inputValue(), await rate().inputValue()], ['30', '0', '']);
  assert.deepEqual([await grace().getAttribute('placeholder'), await unauth().getAttribute('placeholder'), await rate().getAttribute('placeholder')],
    ['60', '10', '600']);
  assert.match(await page.textContent('label.field:has-text("New connections per address per minute") .hint'), /0 means no limit; empty means 600\./);
  await grace().fill('99999');
  await grace().press('Tab');
  assert.equal(await grace().inputValue(), '3600', 'clamped to the largest the server takes');
  await grace().fill('');
  await unauth().fill('4');
  await rate().fill('0');

  await go(page, 'Servers');
  const ftps = page.locator('.server-card').nth(1);
  await ftps.locator('summary').click();
  const reuse = ftps.locator('label.check:has-text("Require TLS session reuse on data connections") input');
  assert.equal(await reuse.isChecked(), false);
  assert.match(await ftps.locator('.check-hinted .hint').textContent(), /ftplib/);
  const ftp = page.locator('.server-card').nth(0);
  await ftp.locator('summary').click();
  assert.equal(await ftp.locator('text=Require TLS session reuse').count(), 0, 'FTPS only');
  await reuse.check();
  await page.click('button >> text="Save and apply"');
  await page.waitForSelector('.notice.good');

  const sec = mock.state.config.security;
  assert.equal('login_grace_seconds' in sec, false, 'an emptied field removes the key');
  assert.equal(sec.max_unauthenticated_per_ip, 4);
  assert.equal(sec.max_connections_per_ip_per_minute, 0);
  assert.equal(sec.some_later_key, 7, 'keys the page does not know are sent back');
  assert.equal(mock.state.config.servers[1].require_tls_reuse, true);
  assert.equal(mock.state.config.servers[1].some_later_key, 'kept');
  await go(page, 'Security');
  assert.deepEqual([await grace().inputValue(), await unauth().inputValue(), await rate().inputValue()], ['', '4', '0']);

  // Unticked, the key goes rather than turning false.
  await go(page, 'Servers');
  await page.locator('.server-card').nth(1).locator('label.check:has-text("Require TLS session reuse") input').uncheck();
  await page.click('button >> text="Save and apply"');
  await page.waitForSelector('.notice.good');
  assert.equal('require_tls_reuse' in mock.state.config.servers[1], false);

  await go(page, 'Settings');
  await page.selectOption('.input.narrow', 'vi');
  await go(page, 'Bảo mật');
  assert.deepEqual(await page.$$eval('.panel:has-text("Giới hạn") .field-label', (els) => els.map((e) => e.textContent).slice(3)),
    ['Thời gian chờ đăng nhập (giây)', 'Số kết nối chưa đăng nhập mỗi địa chỉ', 'Số kết nối mới mỗi địa chỉ trong một phút']);
  await page.waitForSelector('.hint >> text="0 nghĩa là không giới hạn; để trống thì dùng 600."');
  await go(page, 'Máy chủ');
  await page.waitForSelector('.server-card >> text="Bắt buộc dùng lại phiên TLS cho kết nối dữ liệu"');
});

test('settings: webhook secret kept or cleared, log limits, API token shown once and revoked', { skip }, async (t) => {
  const { mock, page, dialogs } = await signedIn(t);
  await go(page, 'Settings');
  // Saving as it is keeps the saved secret.
  assert.equal(await page.locator('.sub-card input[type=password]').getAttribute('placeholder'), 'unchanged');
  await page.locator('label.check:has-text("Keep the activity log on disk") input').uncheck();
  assert.equal(await page.locator('label.field:has-text("Keep events for") input').isDisabled(), true);
  assert.equal(await page.locator('label.field:has-text("Keep events for") input').inputValue(), '30');
  await page.click('button >> text="Save and apply"');
  await page.waitForSelector('.notice.good');
  assert.equal(mock.state.config.hooks[0].secret, 'hush');
  assert.equal(mock.state.config.log.save, false);
  assert.equal(mock.state.config.log.retention_days, 30);
  await page.click('button >> text="Clear secret"');
  assert.equal(await page.locator('.sub-card input[type=password]').getAttribute('placeholder'), 'none');
  await page.click('button >> text="Save and apply"');
  await page.waitForSelector('.notice.good');
  assert.equal(mock.state.config.hooks[0].secret, undefined);

  // Tokens: an empty label is refused by the server, shown in the panel.
  await page.waitForSelector('.tokens-table');
  await page.click('button >> text="Create token"');
  await page.waitForSelector('.banner.bad >> text="give the token a label"');
  await page.fill('input[placeholder="What the token is for"]', 'nightly sync');
  await page.selectOption('.token-form select', 'full');
  await page.click('button >> text="Create token"');
  const token = await page.textContent('.token-text');
  assert.match(token, /^tbk_[0-9a-f]{64}$/);
  await page.waitForSelector('.tokens-table >> text="nightly sync"');
  assert.equal(await page.inputValue('input[placeholder="What the token is for"]'), '');
  assert.equal(mock.state.tokens.at(-1).scope, 'full');
  // Still shown after leaving Settings and coming back, gone once copied.
  await go(page, 'Overview');
  await go(page, 'Settings');
  assert.equal(await page.textContent('.token-text'), token);
  await page.click('button >> text="I have copied it"');
  assert.equal(await page.$('.token-text'), null);
  // Revoke asks first.
  await page.click('.tokens-table tr:has-text("nightly sync") button >> text=Revoke');
  await page.waitForFunction(() => !document.querySelector('.tokens-table').textContent.includes('nightly sync'));
  assert.match(dialogs.at(-1), /Revoke the token "nightly sync"\?/);
  assert.equal(mock.state.tokens.some((x) => x.label === 'nightly sync'), false);
  // The token never comes back after a reload.
  await page.reload();
  await page.waitForSelector('.shell');
  await go(page, 'Settings');
  await page.waitForSelector('.tokens-table');
  assert.equal(await page.$('.token-text'), null);
});

test('language switch and a translated server message', { skip }, async (t) => {
  const { page } = await signedIn(t);
  await go(page, 'Settings');
  await page.selectOption('.input.narrow', 'vi');
  await page.waitForSelector('.nav-item >> text="Tổng quan"');
  assert.equal(await page.getAttribute('html', 'lang'), 'vi');
  assert.equal(await page.evaluate(() => localStorage.getItem('tb-lang')), 'vi');
  await go(page, 'Máy chủ');
  await page.locator('.server-card input[type=number][min="1"]').first().fill('70000');
  await page.click('button >> text="Lưu và áp dụng"');
  await page.waitForSelector('.notice.bad >> text="servers[0].port: 70000 nằm ngoài khoảng 1-65535"');
  await go(page, 'Cài đặt');
  await page.selectOption('.input.narrow', 'auto');
  await page.waitForSelector('.nav-item >> text="Overview"');
  assert.equal(await page.evaluate(() => localStorage.getItem('tb-lang')), null);
});

test('session expiry, unsaved changes and sign-out', { skip }, async (t) => {
  const { mock, page, dialogs } = await signedIn(t, { answers: [false, true] });
  await go(page, 'Accounts');
  await page.locator('.account-name').first().fill('admin2');
  // Sign-out with unsaved changes asks; "no" keeps the page.
  await page.click('button >> text="Sign out"');
  assert.equal(dialogs.at(-1), 'Discard the changes you have not saved?');
  assert.notEqual(await page.$('.shell'), null);
  mock.expireSessions();
  await page.waitForSelector('.login-card .banner >> text="Your session ended. Sign in again."', { timeout: 5000 });
  await page.fill('#login-password', 'secret');
  await page.click('button[type=submit]');
  await page.waitForSelector('.shell');
  // The working copy is loaded afresh after signing in again.
  await go(page, 'Accounts');
  assert.equal(await page.locator('.account-name').first().inputValue(), 'admin');
  await page.locator('.account-name').first().fill('admin3');
  await page.click('button >> text="Sign out"');
  await page.waitForSelector('#login-password');
  assert.equal(await page.isHidden('.login-card .banner'), true);
  assert.equal(mock.state.sessionsIn.size, 0);
});
