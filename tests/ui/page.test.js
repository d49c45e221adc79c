// The page's behaviour in headless Chromium against the mock API server:
// sign-in, polling, the editing views and their save, the actions that act at
// once, translation, session expiry; and on every page no console error and
// no Content-Security-Policy violation. Skipped when Chromium or
// playwright-core is not installed.
//   node --experimental-vm-modules --test tests/ui/   (or tests/ui/run.sh)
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

test('overview: stopping asks first, naming the sessions it closes', { skip }, async (t) => {
  const { mock, page, dialogs } = await signedIn(t, { answers: [false] });
  await page.waitForSelector('.status-word >> text=Running');
  await page.click('button >> text="Stop servers"');
  assert.equal(dialogs.at(-1), 'Stop the servers? This disconnects 3 sessions, and transfers in progress are cut off.');
  assert.equal(mock.state.running, true, 'declined: nothing sent');
  assert.equal(mock.state.requests.includes('POST /api/stop'), false);
  await page.click('button >> text="Stop servers"');
  await page.waitForSelector('.status-word >> text=Stopped');
  // Starting needs no question; stopping servers nobody uses says so.
  await page.click('button >> text="Start servers"');
  await page.waitForSelector('.status-word >> text=Running');
  assert.equal(dialogs.length, 2);
  await page.click('button >> text="Stop servers"');
  assert.match(dialogs.at(-1), /^Stop the servers\? Nobody is connected now/);
});

test('refused save: each message at its setting, labelled as the page shows it', { skip }, async (t) => {
  const { page } = await signedIn(t);
  await go(page, 'Servers');
  await page.locator('.server-card').nth(1).locator('input[type=number][min="1"]').fill('70000');
  await go(page, 'Security');
  await page.locator('textarea').first().fill('not-an-ip');
  await go(page, 'Settings');
  await page.locator('.sub-card label.field:has-text("URL") input').first().fill('ftp://x');
  await page.click('button >> text="Save and apply"');
  // The server's words stay in the notice; each message also stands at its
  // field with the card's label, and links lead to the other views.
  await page.waitForSelector('.notice.bad >> text=/hooks\\[0\\]\\.url/');
  assert.equal(await page.textContent('.sub-card .field:has-text("URL") .field-error'),
    'Webhook #1 hooks[0].url: "ftp://x" must start with http:// or https://');
  assert.deepEqual(await page.$$eval('.problem-place', (els) => els.map((e) => e.textContent)), ['FTPS #2', 'Security', 'Webhook #1']);
  await page.click('.problem-place >> text="FTPS #2"');
  await page.waitForSelector('.view-servers');
  const port = page.locator('.server-card').nth(1).locator('input[type=number][min="1"]');
  assert.equal(await page.textContent('.server-card >> nth=1 >> .field-error'), 'FTPS #2 servers[1].port: 70000 is outside 1-65535');
  assert.equal(await port.evaluate((el) => el === document.activeElement), true, 'the field is focused');
  assert.equal(await port.getAttribute('aria-invalid'), 'true');
  // Correcting a setting takes its message away, and its link.
  await port.fill('2990');
  assert.equal(await page.$('.field-error'), null);
  assert.deepEqual(await page.$$eval('.problem-place', (els) => els.map((e) => e.textContent)), ['Security', 'Webhook #1']);
  await go(page, 'Security');
  assert.match(await page.textContent('label.field:has-text("Only these may connect") .field-error'), /^Security security\.allow\[0\]: "not-an-ip" is not an IP address/);
  await page.locator('textarea').first().fill('');
  await go(page, 'Settings');
  await page.locator('.sub-card label.field:has-text("URL") input').first().fill('https://hooks.example.net/x');
  assert.equal(await page.isHidden('.notice'), true, 'nothing left to correct');
  // A new account without a password: at the password, as "Account bob".
  await go(page, 'Accounts');
  await page.click('button >> text=Add account');
  await page.locator('.account-name').last().fill('bob');
  await page.click('button >> text="Save and apply"');
  const bob = page.locator('.account-card').last();
  assert.equal(await bob.locator('.field-error').textContent(), 'Account bob account "bob" is new and needs a password');
  assert.equal(await bob.locator('input[type=password]').getAttribute('aria-invalid'), 'true');
});

test('save warns how many sessions and transfers it closes', { skip }, async (t) => {
  const { mock, page, dialogs } = await signedIn(t, { answers: [false] });
  await go(page, 'Accounts');
  const home = page.locator('.account-card').first().locator('label.field:has-text("Home folder") input');
  await home.fill('shared');
  await page.click('button >> text="Save and apply"');
  await page.waitForFunction(() => !document.querySelector('.save-bar button').disabled);
  assert.equal(dialogs.at(-1), 'Saving restarts the servers and disconnects 3 sessions, cutting off 1 transfer in progress. Save now?');
  assert.equal(mock.state.requests.includes('PUT /api/config'), false, 'declined: nothing saved');
  assert.equal(await page.textContent('.unsaved'), 'Unsaved changes');
  await page.click('button >> text="Save and apply"');
  await page.waitForSelector('.notice.good');
  assert.equal(mock.state.config.users[0].home, 'shared');
  // Nobody left to cut off (the save restarted the servers): no question.
  await home.fill('');
  await page.click('button >> text="Save and apply"');
  await page.waitForSelector('.notice.good');
  assert.equal(dialogs.length, 2);
});

test('a new API token can be copied with one click', { skip }, async (t) => {
  const { mock, page } = await signedIn(t);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: mock.url.replace(/\/$/, '') });
  await go(page, 'Settings');
  await page.waitForSelector('.tokens-table');
  await page.fill('input[placeholder="What the token is for"]', 'copy me');
  await page.click('button >> text="Create token"');
  const token = await page.textContent('.token-text');
  await page.click('.new-token button >> text="Copy"');
  await page.waitForSelector('.new-token button >> text="Copied"');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);
});

test('fields where 0 has a meaning say what it is', { skip }, async (t) => {
  const { page } = await signedIn(t);
  await go(page, 'Security');
  const hintOf = (label) => page.textContent(`label.field:has-text("${label}") .hint`);
  assert.equal(await hintOf('Longest ban (minutes)'), '0 means a repeat ban is no longer than the first; needed when the multiplier is above 1.');
  assert.equal(await hintOf('Remember a ban for (hours)'), '0 means a ban is forgotten when it ends, so bans never repeat; needed when the multiplier is above 1.');
  assert.match(await hintOf('Time to sign in (seconds)'), /0 means no limit/);
  assert.match(await hintOf('Connections not signed in, per address'), /0 means no separate limit/);
  assert.match(await hintOf('New connections per address per minute'), /0 means no limit/);
});

test('phone menu: arrows show where it scrolls, the current view stays in sight', { skip }, async (t) => {
  const { page } = await signedIn(t, { viewport: { width: 390, height: 844 } });
  const visible = (sel) => page.isVisible(sel);
  // Is the current item wholly inside the menu's visible strip?
  const currentInView = () => page.evaluate(() => {
    const nav = document.querySelector('.nav').getBoundingClientRect();
    const cur = document.querySelector('.nav-item[aria-current="page"]').getBoundingClientRect();
    return cur.left >= nav.left - 1 && cur.right <= nav.right + 1;
  });
  assert.deepEqual([await visible('.nav-more-left'), await visible('.nav-more-right')], [false, true]);
  await page.click('.nav-more-right');
  await page.waitForFunction(() => document.querySelector('.nav').scrollLeft > 0);
  await page.waitForSelector('.nav-more-left', { state: 'visible' });
  await go(page, 'Settings');
  await page.waitForSelector('.view-settings');
  assert.equal(await currentInView(), true);
  assert.deepEqual([await visible('.nav-more-left'), await visible('.nav-more-right')], [true, false]);
  const end = await page.evaluate(() => document.querySelector('.nav').scrollLeft);
  await page.click('.nav-more-left');
  await page.waitForFunction((x) => document.querySelector('.nav').scrollLeft < x, end);
  await go(page, 'Overview');
  await page.locator('.nav-item >> text="Activity"').scrollIntoViewIfNeeded();
  await go(page, 'Activity');
  assert.equal(await currentInView(), true);
  // Nothing of it on a wide screen.
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual([await visible('.nav-more-left'), await visible('.nav-more-right')], [false, false]);
});

test('activity: 10,000 events draw one page of rows at a time', { skip }, async (t) => {
  const { mock, page } = await signedIn(t);
  for (let i = 0; i < 10000; i++) {
    mock.addEntry(i % 10 ? 'INFO' : 'WARN', 'upload', { proto: 'sftp', user: 'bulk', remote: '127.0.0.5:1', path: `/bulk/f${i}`, bytes: i });
  }
  await go(page, 'Activity');
  // The page holds the newest 5000, fetched a thousand a poll.
  await page.waitForSelector('.count >> text="5000 events"', { timeout: 20000 });
  const rows = () => page.$$eval('.activity-table tbody tr', (trs) => trs.map((tr) => tr.querySelector('.details').textContent.split(' · ')[0]));
  let shown = await rows();
  assert.equal(shown.length, 100);
  assert.deepEqual([shown[0], shown[99]], ['/bulk/f9999', '/bulk/f9900']);
  assert.equal(await page.textContent('.pager-place'), '1–100 of 5000');
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight) < 20000, 'one page tall');
  assert.equal(await page.isDisabled('.pager button >> text="Newer"'), true);
  await page.click('.pager button >> text="Older"');
  assert.deepEqual((await rows()).slice(0, 1), ['/bulk/f9899']);
  assert.equal(await page.textContent('.pager-place'), '101–200 of 5000');
  // New events do not move the page being read.
  mock.addEntry('INFO', 'upload', { proto: 'sftp', user: 'bulk', remote: '127.0.0.5:1', path: '/bulk/late', bytes: 1 });
  await page.waitForSelector('.pager-place >> text="102–201 of 5000"');
  assert.deepEqual((await rows()).slice(0, 1), ['/bulk/f9899']);
  await page.click('.pager button >> text="Newer"');
  assert.deepEqual((await rows()).slice(0, 1), ['/bulk/late']);
  // A filter starts again from the newest match.
  await page.check('label.check:has-text("Problems only") input');
  shown = await rows();
  assert.deepEqual([shown.length, shown[0]], [100, '/bulk/f9990']);
  // The newest 5000 held: f5001 to f9999 and the late one; every tenth a warning.
  assert.equal(await page.textContent('.count'), '499 events');
  await page.fill('.filter', 'f99');
  assert.equal(await page.textContent('.count'), '10 events');
  assert.equal(await page.isHidden('.pager'), true);
});
