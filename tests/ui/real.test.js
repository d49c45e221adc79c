// The administration page against the real program: `tarnbayd run` with a
// generated configuration on free loopback ports, driven in headless
// Chromium, with curl and a python FTP client as the file servers' clients.
// The flows share one running program and run in order; each opens its own
// browser context and ends with no console error and no CSP violation.
// The last flow saves screenshots of every view (1280x800 and 390x844, light
// and dark) into build-ui/shots/ (or TB_UI_SHOTS) for looking at the page.
// Skipped when no tarnbayd is built.
//   node --test tests/ui/real.test.js
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, openPage, chromiumAvailable } = require('./browser');
const {
  ADMIN_PASSWORD, ACCOUNTS, findBinary, freePort, startDaemon, waitFor,
  curl, ftpURL, ftpUpload, holdFtpSession, startHookReceiver,
} = require('./real-server');

const bin = findBinary();
const skip = !bin ? 'tarnbayd is not built (build-asan, build or TB_BINARY)'
  : (chromiumAvailable() || process.env.CI ? false : 'chromium or playwright-core is not installed');

// The sanitizer build answers slowly: every wait is generous, none is a sleep.
const WAIT = 15000;

const OUT = path.join(__dirname, '..', '..', 'build-ui');

let launched;
let d;
test.before(async () => {
  if (skip) return;
  launched = await launchBrowser();
  fs.mkdirSync(OUT, { recursive: true });
  d = await startDaemon(bin, path.join(OUT, 'real-tarnbayd.log'));
});
test.after(async () => {
  if (d) {
    const exit = await d.stop();
    fs.rmSync(d.dir, { recursive: true, force: true });
    assert.deepEqual(exit, { code: 0, signal: null }, 'tarnbayd run did not end cleanly:\n' + d.output.slice(-30).join('\n'));
  }
  if (launched) await launched.close();
});

// A fresh browser context; dialogs are accepted and their texts kept.
// opts.outage: requests may find the program down (it is being restarted).
async function open(t, opts) {
  const opened = await openPage(launched, opts);
  const dialogs = [];
  opened.page.on('dialog', async (dlg) => {
    dialogs.push(dlg.message());
    if (dlg.type() === 'beforeunload') return dlg.dismiss();
    return dlg.accept();
  });
  opened.page.setDefaultTimeout(WAIT);
  t.after(async () => {
    await opened.ctx.close();
    const refused = /^console: Failed to load resource: net::ERR_CONNECTION_REFUSED at http:\/\/[^/]+\/api\//;
    const problems = opened.problems.filter((p) => !(opts && opts.outage && refused.test(p)));
    assert.deepEqual(problems, [], 'console errors or CSP violations');
  });
  return { ...opened, dialogs };
}

async function signIn(page) {
  await page.goto(d.url);
  await page.fill('#login-password', ADMIN_PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForSelector('.shell');
}

async function signedIn(t, opts) {
  const o = await open(t, opts);
  await signIn(o.page);
  return o;
}

// Clicks "Save and apply" (or its translation) and waits for the answer
// and the view drawn after it; gives the notice banner's class and text.
async function save(page, label) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/config') && r.request().method() === 'PUT'),
    page.click(`button >> text="${label || 'Save and apply'}"`),
  ]);
  await res.finished();
  await page.waitForFunction(() => { const b = document.querySelector('.save-bar button'); return b && !b.disabled; });
  return page.$eval('.notice', (el) => ({ kind: el.className, text: el.textContent, hidden: el.hidden }));
}

async function go(page, name) {
  await page.click(`.nav-item >> text="${name}"`);
}

function rowTexts(page, sel) {
  return page.$$eval(sel + ' tbody tr', (trs) => trs.map((tr) => tr.textContent));
}

// Asserts that two more polls of `path` (with nothing happening meanwhile)
// move nothing on the view: every block keeps its place and size.
async function assertSteady(page, path) {
  const layout = () => page.$$eval('.view *', (els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return [e.tagName, Math.round(r.top), Math.round(r.left), Math.round(r.width), Math.round(r.height)].join(' ');
  }));
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  await page.waitForResponse((r) => r.url().includes(path));
  await frame();
  const before = await layout();
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().includes(path));
  await frame();
  assert.deepEqual(await layout(), before, 'the view moved between polls of ' + path);
}

// The events logged since `mark = d.events.length` was taken.
function since(mark, name) {
  return d.events.slice(mark).filter((e) => e.msg === name);
}

test('sign-in: wrong password, 429 after five, restart forgets, session gone after a restart', { skip }, async (t) => {
  const { page } = await open(t, { outage: true });
  await page.goto(d.url);
  await page.waitForSelector('#login-password');
  assert.equal(await page.title(), 'Fellgate');
  assert.equal(await page.isHidden('.login-card .banner'), true, 'no message on the first visit');
  const mark = d.events.length;
  for (let i = 0; i < 5; i++) {
    await page.fill('#login-password', 'not-it-' + i);
    await page.click('button[type=submit]');
    await page.waitForFunction(() => !document.querySelector('button[type=submit]').disabled);
    assert.equal(await page.textContent('.login-card .banner'), 'wrong password');
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'login-password');
  // The sixth try is refused even with the right password.
  await page.fill('#login-password', ADMIN_PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('button[type=submit]').disabled);
  assert.equal(await page.textContent('.login-card .banner'), 'too many wrong passwords; try again in a minute');
  assert.equal(since(mark, 'admin_login_failed').length, 5);
  assert.equal(since(mark, 'admin_login').length, 0);

  // A restart forgets the failures.
  await d.restart();
  await page.click('button[type=submit]');
  await page.waitForSelector('.shell');
  assert.equal(await page.textContent('.side .version'), 'Version 1.0.0');
  await page.waitForSelector('.status-word >> text=Running');

  // ... and every session: the next poll answers 401.
  await d.restart();
  await page.waitForSelector('.login-card .banner >> text="Your session ended. Sign in again."');
  await page.fill('#login-password', ADMIN_PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForSelector('.shell');
});

test('overview: stop, a start that fails on a taken port, start again', { skip }, async (t) => {
  const { page } = await signedIn(t);
  await page.waitForSelector('.status-word >> text=Running');
  await page.waitForSelector(`.servers-table tr:has-text("127.0.0.1:${d.ftpPort}") >> text=Listening`);
  await assertSteady(page, '/api/status');
  await page.click('button >> text="Stop servers"');
  await page.waitForSelector('.status-word >> text=Stopped');
  await page.waitForSelector('.servers-table >> text=Stopped');
  assert.equal(await page.getAttribute('.status-panel .btn', 'class'), 'btn primary');
  assert.equal((await curl([ftpURL(d.ftpPort, 'alice', ACCOUNTS.alice.password)])).code, 7, 'nothing listens while stopped');

  // Somebody else takes the port: the start fails and says why.
  const net = require('node:net');
  const squatter = net.createServer();
  await new Promise((resolve) => squatter.listen(d.ftpPort, '127.0.0.1', resolve));
  try {
    await page.click('button >> text="Start servers"');
    await page.waitForSelector('.status-panel .dot.error');
    const text = await page.textContent('.view .banner.bad');
    assert.match(text, new RegExp(`127\\.0\\.0\\.1:${d.ftpPort}`));
    assert.match(text, /in use/);
  } finally {
    await new Promise((resolve) => squatter.close(resolve));
  }
  await page.click('button >> text="Start servers"');
  await page.waitForSelector('.status-word >> text=Running');
  await page.waitForSelector('.status-panel .dot.on');
  assert.equal(await page.$('.view .banner.bad'), null, 'the failure is gone once running');
  await page.waitForSelector('.servers-table >> text=Listening');
  assert.equal((await curl([ftpURL(d.ftpPort, 'alice', ACCOUNTS.alice.password)])).code, 0);
});

test('an FTP upload shows in Overview, Dashboard and Activity; filter, problems only, pause, CSV', { skip }, async (t) => {
  const { page } = await signedIn(t);
  await page.waitForSelector('.status-word >> text=Running');
  // The poll shows it on the Overview within the polling interval (and slack).
  assert.equal((await ftpUpload(d.ftpPort, 'alice', ACCOUNTS.alice.password, 'quarterly-report.pdf', 5000)).code, 0);
  await page.waitForSelector('.activity-table tr:has-text("Upload") >> text=/quarterly-report.pdf · 4.9 KB/', { timeout: 5000 });

  await go(page, 'Dashboard');
  await page.waitForSelector('.files-table >> text=/quarterly-report.pdf');
  const uploads = Number(await page.textContent('.card:nth-child(2) .card-value'));
  assert.ok(uploads >= 1, 'uploads card: ' + uploads);
  assert.equal((await ftpUpload(d.ftpPort, 'alice', ACCOUNTS.alice.password, 'second.txt', 120)).code, 0);
  await page.waitForFunction((n) => Number(document.querySelector('.card:nth-child(2) .card-value').textContent) === n,
    uploads + 1, { timeout: 6000 });
  await page.waitForSelector('.files-table tr:has-text("second.txt") >> text="120 B"');
  assert.equal(await page.textContent('.sessions-table tbody tr'), 'Nobody is connected.');

  // A problem: bob may not upload.
  const mark = d.events.length;
  assert.notEqual((await ftpUpload(d.ftpPort, 'bob', ACCOUNTS.bob.password, 'nope.txt', 10)).code, 0);
  const problem = await d.waitEvent((e) => e.level !== 'INFO' && e.user === 'bob', 'a problem of bob', mark);

  await go(page, 'Activity');
  await page.waitForSelector('.activity-table >> text=/quarterly-report.pdf/');
  await page.waitForSelector('.activity-table tr.lvl-warn:has-text("nope.txt"), .activity-table tr.lvl-error:has-text("nope.txt")');
  await page.fill('.filter', 'REPORT');
  let rows = await rowTexts(page, '.activity-table');
  assert.ok(rows.length >= 1 && rows.every((r) => r.includes('quarterly-report.pdf')), rows.join('\n'));
  await page.fill('.filter', 'nothing like this anywhere');
  await page.waitForSelector('.activity-table >> text="No event matches."');
  await page.fill('.filter', '');
  await page.check('label.check:has-text("Problems only") input');
  rows = await page.$$eval('.activity-table tbody tr', (trs) => trs.map((tr) => tr.className + ' ' + tr.textContent));
  assert.ok(rows.length >= 1 && rows.every((r) => /lvl-(warn|error)/.test(r)), rows.join('\n'));
  assert.ok(rows.some((r) => r.includes('bob')), 'the problem of ' + JSON.stringify(problem) + ' is listed');
  await page.uncheck('label.check:has-text("Problems only") input');

  // Paused: the entry arrives with a poll but the table stays; it shows on resume.
  await page.check('label.check:has-text("Pause") input');
  const countBefore = await page.textContent('.count');
  const arrived = page.waitForResponse(async (r) => r.url().includes('/api/logs?') && (await r.text()).includes('while-paused.txt'));
  assert.equal((await ftpUpload(d.ftpPort, 'alice', ACCOUNTS.alice.password, 'while-paused.txt', 42)).code, 0);
  await arrived;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal(await page.$('.activity-table >> text=/while-paused.txt/'), null);
  assert.equal(await page.textContent('.count'), countBefore);
  await page.uncheck('label.check:has-text("Pause") input');
  await page.waitForSelector('.activity-table >> text=/while-paused.txt/', { timeout: 1000 });
  assert.notEqual(await page.textContent('.count'), countBefore);

  // The export: a download of the whole log as CSV.
  assert.equal(await page.getAttribute('a >> text="Export CSV"', 'href'), '/api/logs.csv');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('a >> text="Export CSV"')]);
  assert.match(download.suggestedFilename(), /^tarnbay-log-\d{8}-\d{6}\.csv$/);
  const csv = fs.readFileSync(await download.path(), 'utf8');
  const lines = csv.split('\n');
  assert.equal(lines[0], 'time,level,event,proto,user,remote,path,target,bytes,error,other');
  assert.ok(lines.some((l) => /,INFO,upload,ftp,alice,127\.0\.0\.1:\d+,\/quarterly-report\.pdf,,5000,,$/.test(l)), csv);
});

test('dashboard: disconnecting a held FTP session', { skip }, async (t) => {
  const held = await holdFtpSession(d.ftpPort, 'bob', ACCOUNTS.bob.password, 0);
  t.after(() => held.close());
  const { page, dialogs } = await signedIn(t);
  await go(page, 'Dashboard');
  const row = page.locator('.sessions-table tbody tr', { hasText: 'bob' });
  await row.waitFor();
  assert.match(await row.textContent(), /bobFTP127\.0\.0\.1:\d+/);
  assert.match(await page.textContent('.card:nth-child(1) .card-sub'), /FTP 1/);
  await assertSteady(page, '/api/dashboard');
  const mark = d.events.length;
  await row.locator('button >> text=Disconnect').click();
  assert.equal(await held.ended.then((last) => /^closed/.test(last)), true, 'the client saw its connection closed');
  assert.match(dialogs[0], /^Disconnect bob \(127\.0\.0\.1:\d+\)\? A transfer in progress is cut off\.$/);
  await row.waitFor({ state: 'detached' });
  await page.waitForSelector('.sessions-table >> text="Nobody is connected."');
  assert.equal(since(mark, 'disconnect_forced').length, 1);
  await go(page, 'Overview');
  await page.waitForSelector('.activity-table tr:has-text("Disconnected by the administrator")');
});

test('servers and accounts: a refused save shows the problems; a save writes the file and restarts', { skip }, async (t) => {
  const { page } = await signedIn(t);
  const before = fs.readFileSync(d.configPath, 'utf8');
  await go(page, 'Servers');
  const first = page.locator('.server-card').first();
  await first.locator('input[type=number][min="1"]').fill('70000');
  await first.locator('label.field:has-text("Listen on IP address") input').fill('not-an-address');
  const notice = (await save(page)).text;
  assert.match(notice, /servers\[0\]\.port: 70000 is outside 1-65535/);
  assert.match(notice, /servers\[0\]\.bind: "not-an-address" is not an IP address/);
  assert.equal(fs.readFileSync(d.configPath, 'utf8'), before, 'a refused save leaves the file alone');
  // Still the edited copy, still unsaved.
  await first.locator('input[type=number][min="1"]').fill(String(d.ftpPort));
  await first.locator('label.field:has-text("Listen on IP address") input').fill('127.0.0.1');
  await page.waitForSelector('.unsaved >> text="Unsaved changes"');
  assert.equal(await page.isHidden('.notice'), true, 'an edit hides the old notice');

  const sftpPort = await freePort();
  await page.click('button >> text=Add server');
  const added = page.locator('.server-card').last();
  assert.equal(await added.locator('select').first().inputValue(), 'sftp');
  await added.locator('input[type=number][min="1"]').fill(String(sftpPort));
  await added.locator('label.field:has-text("Listen on IP address") input').fill('127.0.0.1');

  await go(page, 'Accounts');
  await page.click('button >> text=Add account');
  const card = page.locator('.account-card').last();
  const pw = card.locator('input[type=password]');
  assert.equal(await pw.getAttribute('placeholder'), 'required');
  await card.locator('.account-name').fill('carol');
  await pw.fill('carol-pass-1');
  await card.locator('label.check:has-text("Upload") input').check();
  await card.locator('label.field:has-text("Home folder") input').fill('.');
  const mark = d.events.length;
  assert.deepEqual(await save(page), { kind: 'notice banner good', text: 'Saved. The servers restarted with the new settings.', hidden: false });
  assert.equal(await page.locator('.account-card').last().locator('input[type=password]').getAttribute('placeholder'), 'unchanged');
  assert.equal(await page.textContent('.unsaved'), '');

  const saved = JSON.parse(fs.readFileSync(d.configPath, 'utf8'));
  const carol = saved.users.find((u) => u.username === 'carol');
  assert.match(carol.password_hash, /^\$2[aby]\$10\$/);
  assert.equal(carol.password, undefined, 'no plain password on disk');
  assert.deepEqual(carol.permissions, ['read', 'write', 'list']);
  assert.deepEqual(saved.servers.map((s) => [s.protocol, s.bind, s.port]),
    [['ftp', '127.0.0.1', d.ftpPort], ['sftp', '127.0.0.1', sftpPort]]);
  assert.ok(saved.admin.password_hash && saved.admin.port === d.adminPort, 'the page keeps what only the file holds');
  assert.equal(since(mark, 'config_saved').length, 1);
  await d.waitEvent((e) => e.msg === 'listening' && e.address === `127.0.0.1:${sftpPort}`, 'the new SFTP server', mark);

  // The new account and server are live.
  assert.equal((await curl([ftpURL(d.ftpPort, 'carol', 'carol-pass-1')])).code, 0);
  await go(page, 'Overview');
  await page.waitForSelector(`.servers-table tr:has-text("127.0.0.1:${sftpPort}") >> text=Listening`);
});

test('accounts: SSH public keys refused beside the field, then saved and shown by fingerprint', { skip }, async (t) => {
  const { page } = await signedIn(t);
  const dir = fs.mkdtempSync(path.join(OUT, 'keys-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const key = path.join(dir, 'kate');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'kate@laptop', '-f', key]);
  const line = fs.readFileSync(key + '.pub', 'utf8').trim();
  const fingerprint = execFileSync('ssh-keygen', ['-lf', key + '.pub'], { encoding: 'utf8' }).split(' ')[1];

  await go(page, 'Accounts');
  await page.click('button >> text=Add account');
  const card = page.locator('.account-card').last();
  await card.locator('.account-name').fill('kate');
  const keys = card.locator('label.field:has-text("SSH public keys") textarea');
  await keys.fill('no-pty ' + line + '\n\n' + line);
  assert.equal(await card.locator('input[type=password]').getAttribute('placeholder'), 'optional');
  assert.match((await save(page)).kind, /bad/);
  assert.match(await card.locator('.keys-field .field-error').textContent(),
    /^Account kate users\[\d+\]\.public_keys\[0\]: account "kate", line 1: options before the key type are not accepted \(no-pty\); write the line without them$/);
  assert.equal(await keys.getAttribute('aria-invalid'), 'true');

  await keys.fill(line);
  assert.equal(await card.locator('.field-error').count(), 0, 'an edit takes the message away');
  assert.match((await save(page)).kind, /good/);
  assert.equal(await page.locator('.account-card').last().locator('.key-list li').textContent(),
    `ssh-ed25519 ${fingerprint} kate@laptop`);
  const saved = JSON.parse(fs.readFileSync(d.configPath, 'utf8')).users.find((u) => u.username === 'kate');
  assert.deepEqual(saved.public_keys, [line]);
  assert.equal(saved.password_hash, undefined, 'an account with a key needs no password');
  assert.equal(saved.public_key_fingerprints, undefined, 'fingerprints are never saved');
});

test('settings: webhook secret kept and cleared, API token shown once and revoked', { skip }, async (t) => {
  const hook = await startHookReceiver();
  t.after(() => hook.close());
  const { page, dialogs } = await signedIn(t);
  await go(page, 'Settings');
  await page.click('button >> text=Add webhook');
  const row = page.locator('.sub-card').last();
  await row.locator('label.field:has-text("URL") input').fill(hook.url);
  await row.locator('label.field:has-text("Events") input').fill('upload, upload_failed');
  assert.equal(await row.locator('input[type=password]').getAttribute('placeholder'), 'none');
  await row.locator('input[type=password]').fill('hook-secret-1');
  assert.match((await save(page)).kind, /good/);
  const hookOnDisk = () => JSON.parse(fs.readFileSync(d.configPath, 'utf8')).hooks[0];
  assert.deepEqual(hookOnDisk(), { url: hook.url, events: ['upload', 'upload_failed'], secret: 'hook-secret-1' });
  const secretField = page.locator('.sub-card').last().locator('input[type=password]');
  assert.equal(await secretField.getAttribute('placeholder'), 'unchanged');
  assert.equal(await secretField.inputValue(), '', 'the secret never comes back to the page');

  // Saving again without typing keeps the secret, and the calls are signed.
  assert.match((await save(page)).kind, /good/);
  assert.equal(hookOnDisk().secret, 'hook-secret-1');
  assert.equal((await ftpUpload(d.ftpPort, 'alice', ACCOUNTS.alice.password, 'signed.txt', 7)).code, 0);
  const signed = await waitFor(() => hook.got.find((r) => r.body.includes('signed.txt')), 'the signed webhook call', WAIT);
  const mac = crypto.createHmac('sha256', 'hook-secret-1').update(signed.body).digest('hex');
  assert.equal(signed.headers['x-tarnbay-signature'], 'sha256=' + mac);

  await page.click('button >> text="Clear secret"');
  assert.equal(await page.locator('.sub-card').last().locator('input[type=password]').getAttribute('placeholder'), 'none');
  assert.match((await save(page)).kind, /good/);
  assert.equal(hookOnDisk().secret, undefined);
  assert.equal(await page.$('button >> text="Clear secret"'), null);
  assert.equal((await ftpUpload(d.ftpPort, 'alice', ACCOUNTS.alice.password, 'unsigned.txt', 7)).code, 0);
  const unsigned = await waitFor(() => hook.got.find((r) => r.body.includes('unsigned.txt')), 'the unsigned webhook call', WAIT);
  assert.equal(unsigned.headers['x-tarnbay-signature'], undefined);

  // API tokens act at once.
  await page.waitForSelector('.tokens-table >> text="No tokens yet."');
  await page.fill('input[placeholder="What the token is for"]', 'nightly backup');
  await page.selectOption('.token-form select', 'full');
  await page.click('button >> text="Create token"');
  const token = await page.textContent('.token-text');
  assert.match(token, /^tbk_\S+$/);
  await page.waitForSelector('.tokens-table tr:has-text("nightly backup") >> text="Full access"');
  assert.equal(await page.inputValue('input[placeholder="What the token is for"]'), '');
  const withToken = () => fetch(d.url + 'api/status', { headers: { Authorization: 'Bearer ' + token } });
  assert.equal((await withToken()).status, 200);
  const onDisk = JSON.parse(fs.readFileSync(d.configPath, 'utf8')).api_tokens;
  assert.equal(onDisk.length, 1);
  assert.ok(!JSON.stringify(onDisk).includes(token.slice(4)), 'only a hash of the token is stored');
  // Still shown after leaving Settings; the list now has a last use.
  await go(page, 'Overview');
  await go(page, 'Settings');
  assert.equal(await page.textContent('.token-text'), token);
  await page.waitForSelector('.tokens-table tr:has-text("nightly backup")');
  assert.doesNotMatch(await page.textContent('.tokens-table tr:has-text("nightly backup")'), /never/);
  await page.click('button >> text="I have copied it"');
  assert.equal(await page.$('.token-text'), null);
  await page.click('.tokens-table tr:has-text("nightly backup") button >> text=Revoke');
  await page.waitForSelector('.tokens-table >> text="No tokens yet."');
  assert.match(dialogs.at(-1), /^Revoke the token "nightly backup"\?/);
  assert.equal((await withToken()).status, 401);
  await page.reload();
  await page.waitForSelector('.shell');
  await go(page, 'Settings');
  await page.waitForSelector('.tokens-table');
  assert.equal(await page.$('.token-text'), null);

  await go(page, 'Dashboard');
  await page.waitForSelector('.hooks-table >> text="Delivered (204)"');
});

test('security: an address blocked after wrong FTP passwords is unblocked from the page', { skip }, async (t) => {
  const { page } = await signedIn(t);
  await go(page, 'Security');
  await page.waitForSelector('.blocked-table >> text="No address is blocked."');
  const mark = d.events.length;
  for (let i = 0; i < 10 && since(mark, 'blocked').length === 0; i++) {
    await curl([ftpURL(d.ftpPort, 'alice', 'wrong-' + i)]);
  }
  await d.waitEvent((e) => e.msg === 'blocked', 'the ban', mark);
  const row = page.locator('.blocked-table tbody tr', { hasText: '127.0.0.1' });
  await row.waitFor();
  assert.match(await row.textContent(), /level 1until \d\d:\d\d:\d\d/);
  assert.notEqual((await curl([ftpURL(d.ftpPort, 'alice', ACCOUNTS.alice.password)])).code, 0, 'blocked');
  await row.locator('button >> text=Unblock').click();
  await page.waitForSelector('.blocked-table >> text="No address is blocked."');
  await d.waitEvent((e) => e.msg === 'unblocked', 'unblocked', mark);
  assert.equal((await curl([ftpURL(d.ftpPort, 'alice', ACCOUNTS.alice.password)])).code, 0, 'admitted again');
});

test('language: Vietnamese with a translated server message, then back to automatic', { skip }, async (t) => {
  const { page } = await signedIn(t);
  await go(page, 'Settings');
  await page.selectOption('.input.narrow', 'vi');
  await page.waitForSelector('.nav-item >> text="Tổng quan"');
  assert.equal(await page.getAttribute('html', 'lang'), 'vi');
  await go(page, 'Máy chủ');
  await page.locator('.server-card input[type=number][min="1"]').first().fill('70000');
  assert.deepEqual(await save(page, 'Lưu và áp dụng'), { kind: 'notice banner bad', text: 'servers[0].port: 70000 nằm ngoài khoảng 1-65535', hidden: false });
  await go(page, 'Hoạt động');
  await page.waitForSelector('.activity-table >> text=/quarterly-report.pdf/');
  await go(page, 'Cài đặt');
  await page.selectOption('.input.narrow', 'auto');
  await page.waitForSelector('.nav-item >> text="Overview"');
  assert.equal(await page.evaluate(() => localStorage.getItem('tb-lang')), null);
  // The refused edit is still in the working copy; signing out asks first.
  await page.click('button >> text="Sign out"');
  await page.waitForSelector('#login-password');
});

test('session expiry: a lost cookie leads back to the sign-in form', { skip }, async (t) => {
  const { page, ctx } = await signedIn(t);
  await page.waitForSelector('.status-word >> text=Running');
  await ctx.clearCookies();
  await page.waitForSelector('.login-card .banner >> text="Your session ended. Sign in again."');
  assert.equal(await page.$('.shell'), null);
  await page.fill('#login-password', ADMIN_PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForSelector('.shell');
});

const VIEWS = [['overview', 'Overview'], ['dashboard', 'Dashboard'], ['servers', 'Servers'], ['accounts', 'Accounts'],
  ['security', 'Security'], ['logs', 'Activity'], ['settings', 'Settings']];
const SIZES = { wide: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };

test('screenshots of every view, wide and phone, light and dark', { skip }, async (t) => {
  const out = process.env.TB_UI_SHOTS || path.join(OUT, 'shots');
  fs.mkdirSync(out, { recursive: true });
  // Somebody connected with a transfer behind them, and a blocked address.
  const held = await holdFtpSession(d.ftpPort, 'alice', ACCOUNTS.alice.password, 3 * 1024 * 1024);
  t.after(() => held.close());
  const mark = d.events.length;
  for (let i = 0; i < 10 && since(mark, 'blocked').length === 0; i++) await curl([ftpURL(d.ftpPort, 'bob', 'guess-' + i)]);
  await d.waitEvent((e) => e.msg === 'blocked', 'the ban', mark);

  for (const scheme of ['light', 'dark']) {
    for (const [size, viewport] of Object.entries(SIZES)) {
      const { page } = await signedIn(t, { viewport, colorScheme: scheme });
      // The whole page in one picture: the window is made as tall as the
      // page, so the sticky side bar and save bar sit where a reader sees them.
      const shot = async (name) => {
        await page.evaluate(() => document.fonts.ready);
        const height = await page.evaluate(() => document.documentElement.scrollHeight);
        await page.setViewportSize({ width: viewport.width, height: Math.max(viewport.height, height) });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await page.screenshot({ path: path.join(out, `real-${name}-${size}-${scheme}.png`) });
        await page.setViewportSize(viewport);
      };
      for (const [id, label] of VIEWS) {
        await page.click(`.nav-item >> text="${label}"`);
        await page.waitForSelector('.view-' + id);
        if (id === 'overview') await page.waitForSelector('.status-word');
        if (id === 'dashboard') await page.waitForSelector('.sessions-table tbody tr:has-text("alice")');
        if (id === 'security') await page.waitForSelector('.blocked-table tbody tr:has-text("127.0.0.1")');
        if (id === 'logs') await page.waitForSelector('.activity-table tbody tr:not(.empty)');
        if (id === 'settings') await page.waitForSelector('.tokens-table');
        if (id === 'servers') await page.click('.server-card summary >> nth=0'); // one card with all its settings
        // The page must not be wider than the window.
        const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(wide <= 0, `${id} at ${size} overflows sideways by ${wide}px`);
        await shot(id);
      }
      await page.click('button >> text="Sign out"');
      await page.fill('#login-password', 'wrong');
      await page.click('button[type=submit]');
      await page.waitForSelector('.login-card .banner:not([hidden])');
      await shot('login');
    }
  }
  // Leave the address usable for whoever comes next.
  const { page } = await signedIn(t);
  await go(page, 'Security');
  await page.click('.blocked-table button >> text=Unblock');
  await page.waitForSelector('.blocked-table >> text="No address is blocked."');
});
