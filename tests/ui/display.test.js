// The page's pure display rules and translations, under node without a
// browser: the page's modules run in one fresh context per load, as the page
// runs them. Needs node's module support in vm contexts:
//   node --experimental-vm-modules --test tests/ui/      (as run.sh does)
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const UI = path.join(__dirname, '..', '..', 'src', 'admin', 'ui');

// Every script module of the page, by its path below UI ("views/servers.js").
function modules(dir) {
  return fs.readdirSync(path.join(UI, dir), { withFileTypes: true }).flatMap((e) => {
    const rel = path.posix.join(dir, e.name);
    if (e.isDirectory()) return modules(rel);
    return e.name.endsWith('.js') ? [rel] : [];
  });
}
const SOURCES = modules('').sort().map((f) => [f, fs.readFileSync(path.join(UI, f), 'utf8')]);
const SOURCE = new Map(SOURCES);

// Loads the page's modules with the given browser language and stored choice.
async function load(browserLanguage, stored) {
  if (typeof vm.SourceTextModule !== 'function') {
    throw new Error('the page\'s modules need node --experimental-vm-modules (tests/ui/run.sh passes it)');
  }
  const store = new Map(stored ? [['tb-lang', stored]] : []);
  const ctx = {
    navigator: { language: browserLanguage },
    localStorage: {
      getItem: (k) => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => store.set(k, String(v)),
      removeItem: (k) => store.delete(k),
    },
  };
  vm.createContext(ctx);
  const loaded = new Map();
  const get = (name) => {
    if (!loaded.has(name)) {
      if (!SOURCE.has(name)) throw new Error('no module ' + name);
      loaded.set(name, new vm.SourceTextModule(SOURCE.get(name), { context: ctx, identifier: name }));
    }
    return loaded.get(name);
  };
  // One module that imports what the tests call, as the page imports it.
  const tested = new vm.SourceTextModule(`
    export { fmtBytes, fmtNum, fmtTime, fmtDateTime, fmtSince } from './format.js';
    export { eventDetails, eventLabel } from './events.js';
    export { t, tServer, tbLang } from './i18n.js';
    export { default as vi } from './i18n.vi.js';`, { context: ctx, identifier: 'tested.js' });
  await tested.link((specifier, from) => get(path.posix.join(path.posix.dirname(from.identifier), specifier)));
  await tested.evaluate();
  const { vi, ...page } = tested.namespace;
  return { ...page, TB_I18N: { vi }, store };
}

let en;
let vi;
test.before(async () => {
  en = await load('en-US');
  vi = await load('vi-VN');
});

test('fmtBytes', () => {
  const cases = [
    [en, 0, '0 B'],
    [en, 1023, '1023 B'],
    [en, 1024, '1.0 KB'],
    [en, 1536, '1.5 KB'],
    [en, 10240, '10 KB'],
    [en, 1024 * 1024, '1.0 MB'],
    [en, 5 * 1024 ** 3, '5.0 GB'],
    [en, 1024 ** 4, '1.0 TB'],
    [en, 1024 ** 5, '1024 TB'], // TB is the last unit
    [en, 123456789, '118 MB'],
    [en, undefined, '0 B'],
    [en, 'junk', '0 B'],
    [vi, 1536, '1,5 KB'],
    [vi, 10240, '10 KB'],
    [vi, 5 * 1024 ** 3, '5,0 GB'],
    [vi, 1023, '1.023 B'],
  ];
  for (const [page, n, want] of cases) {
    assert.equal(page.fmtBytes(n), want, `fmtBytes(${n}) in ${page.tbLang.active}`);
  }
});

test('fmtSince: the time of day for today, else the date as well', () => {
  const now = new Date().toISOString();
  assert.equal(en.fmtSince(now), en.fmtTime(now));
  assert.match(en.fmtSince(now), /^\d\d:\d\d:\d\d$/);
  const old = '2024-02-03T04:05:06Z';
  assert.equal(en.fmtSince(old), en.fmtDateTime(old));
  assert.match(en.fmtSince(old), /2024/);
  assert.equal(en.fmtSince('not a time'), 'not a time');
});

test('fmtNum', () => {
  const cases = [
    [en, 0, '0'],
    [en, 1234567, '1234567'], // English: plain digits, no grouping
    [vi, 1234567, '1.234.567'],
    [vi, 42, '42'],
    [en, null, '0'],
  ];
  for (const [page, n, want] of cases) assert.equal(page.fmtNum(n), want, `fmtNum(${n}) in ${page.tbLang.active}`);
});

test('eventDetails', () => {
  const cases = [
    [en, {}, ''],
    [en, { proto: 'ftp', remote: '10.0.0.1:5000', user: 'bob' }, ''],
    [en, { path: '/a.txt', bytes: 1536 }, '/a.txt · 1.5 KB'],
    [en, { path: '/empty', bytes: 0 }, '/empty · 0 B'],
    [en, { op: 'remove', path: '/x' }, 'remove /x'],
    [en, { path: '/old', target: '/new' }, '/old → /new'],
    [en, { remote: '203.0.113.9', minutes: 15, level: 2, reason: 'too many wrong passwords' }, 'too many wrong passwords · for 15 min'],
    [en, { address: '0.0.0.0:2121', proto: 'ftp' }, '0.0.0.0:2121'],
    [en, { token: 'backup', id: 'a1b2c3d4', method: 'GET', path: '/api/status' }, '/api/status · backup'],
    [en, { url: 'https://h.example/x', status: 503 }, 'https://h.example/x'],
    // Every key at once, in the fixed order.
    [en, { error: 'E', minutes: 3, reason: 'R', url: 'U', token: 'T', address: 'A', bytes: 2048, target: '/t', path: '/p', op: 'rename' },
      'rename /p → /t · 2.0 KB · A · T · U · R · for 3 min · E'],
    // Reasons and errors are server messages: translated.
    [vi, { reason: 'too many wrong passwords', minutes: 15 }, 'sai mật khẩu quá nhiều lần · trong 15 phút'],
    [vi, { path: '/v.mkv', bytes: 10240, error: 'write /v.mkv: file is larger than the upload limit' },
      '/v.mkv · 10 KB · write /v.mkv: tệp lớn hơn giới hạn tải lên'],
    [vi, { reason: 'something new' }, 'something new'],
    // Names chosen by clients come through as plain text.
    [en, { path: '<img src=x onerror=alert(1)>' }, '<img src=x onerror=alert(1)>'],
  ];
  for (const [page, attrs, want] of cases) {
    assert.equal(page.eventDetails(attrs), want, JSON.stringify(attrs));
  }
});

test('eventLabel', () => {
  assert.equal(en.eventLabel('upload_failed'), 'Upload failed');
  assert.equal(vi.eventLabel('upload_failed'), 'Tải lên thất bại');
  assert.equal(en.eventLabel('future_thing_happened'), 'future thing happened');
  assert.equal(vi.eventLabel('Client IDLE timeout'), 'Client IDLE timeout');
});

test('tServer in Vietnamese', () => {
  const cases = [
    ['wrong password', 'sai mật khẩu'],
    ['no such session; it may have ended already', 'không có phiên này; có thể nó đã kết thúc'],
    ['request body: json: unknown field "x"', 'nội dung yêu cầu: json: unknown field "x"'],
    ['the label must be at most 64 characters', 'nhãn chỉ được dài tối đa 64 ký tự'],
    ['account "carol" is new and needs a password', 'tài khoản "carol" là tài khoản mới và cần mật khẩu'],
    ['saving configuration: open /etc/x: permission denied', 'lưu cấu hình: open /etc/x: permission denied'],
    ['sftp server on 0.0.0.0:2222: listen: address already in use', 'máy chủ sftp trên 0.0.0.0:2222: listen: address already in use'],
    // Configuration problems keep their setting name.
    ['servers[1].port: 70000 is outside 1-65535', 'servers[1].port: 70000 nằm ngoài khoảng 1-65535'],
    ['admin.port: 0 is outside 1-65535', 'admin.port: 0 nằm ngoài khoảng 1-65535'],
    ['servers[1]: 0.0.0.0:21 is used by another server', 'servers[1]: 0.0.0.0:21 đã được máy chủ khác dùng'],
    ['servers[0].passive_ports "0-10": want "start-end" within 1-65535', 'servers[0].passive_ports "0-10": cần dạng "đầu-cuối" trong khoảng 1-65535'],
    ['servers[0].passive_ports "50000": want "start-end"', 'servers[0].passive_ports "50000": cần dạng "đầu-cuối"'],
    ['security.deny[2]: "host" is not an IP address or a network like 192.168.1.0/24', 'security.deny[2]: "host" không phải là địa chỉ IP hoặc mạng dạng 192.168.1.0/24'],
    ['security.max_connections: must not be negative', 'security.max_connections: không được âm'],
    ['security.ban_escalation.ban_multiplier: too large', 'security.ban_escalation.ban_multiplier: quá lớn'],
    ['api_tokens: at most 20 are allowed', 'api_tokens: chỉ cho phép tối đa 20'],
    ['hooks[0].url: "ftp://h/x" must start with http:// or https://', 'hooks[0].url: "ftp://h/x" phải bắt đầu bằng http:// hoặc https://'],
    ['commands[1].events[0]: must not be empty', 'commands[1].events[0]: không được để trống'],
    ['users[2].username: required', 'users[2].username: bắt buộc'],
    ['users[0].home: "../x" must be a folder below root', 'users[0].home: "../x" phải là thư mục nằm dưới root'],
    ['users[1].username: "a/b" must not be "." or ".." or contain \':\' or \'/\'', 'users[1].username: "a/b" không được là "." hoặc ".." hay chứa \':\' hoặc \'/\''],
    ['users[0].public_keys[1]: account "bob", line 2: options before the key type are not accepted (from=...); write the line without them',
      'users[0].public_keys[1]: tài khoản "bob", dòng 2: không chấp nhận tùy chọn đứng trước loại khóa (from=...); hãy bỏ chúng khỏi dòng'],
    ['users[3].public_keys[0]: account "a \\"b\\"", line 1: the RSA key has 1024 bits; at least 2048 are needed',
      'users[3].public_keys[0]: tài khoản "a \\"b\\"", dòng 1: khóa RSA có 1024 bit; cần ít nhất 2048 bit'],
    ['users[0].public_keys[0]: account "x", line 1: the key data is damaged', 'users[0].public_keys[0]: tài khoản "x", dòng 1: dữ liệu khóa bị hỏng'],
    // One line per problem: each translated alone, unknown lines kept.
    ['root: required\nsomething new went wrong\nservers: at least one is required',
      'root: bắt buộc\nsomething new went wrong\nservers: cần ít nhất một máy chủ'],
    ['', ''],
  ];
  for (const [msg, want] of cases) assert.equal(vi.tServer(msg), want, msg);
  assert.equal(vi.tServer(undefined), undefined);
  assert.equal(vi.tServer(42), 42);
  assert.equal(en.tServer('wrong password'), 'wrong password');
});

test('t fills placeholders and falls back to English', () => {
  assert.equal(en.t('until {time}', { time: '12:00:00' }), 'until 12:00:00');
  assert.equal(vi.t('until {time}', { time: '12:00:00' }), 'đến 12:00:00');
  assert.equal(vi.t('A text nobody translated'), 'A text nobody translated');
  assert.equal(en.t('{a} and {b}', { a: 1 }), '1 and {b}');
});

test('language choice', async () => {
  const cases = [
    // browser language, stored choice, active language
    ['vi-VN', null, 'vi'],
    ['vi', null, 'vi'],
    ['VI-vn', null, 'vi'],
    ['fr', null, 'en'],
    ['video', null, 'en'], // a prefix only counts before "-"
    ['vi-VN', 'en', 'en'],
    ['en-GB', 'vi', 'vi'],
    ['vi-VN', 'xx', 'vi'], // not a listed language: auto
  ];
  for (const [browser, stored, want] of cases) {
    const page = await load(browser, stored);
    assert.equal(page.tbLang.active, want, `${browser} with ${stored}`);
  }
  const page = await load('en-US');
  page.tbLang.set('vi');
  assert.equal(page.store.get('tb-lang'), 'vi');
  assert.equal(page.tbLang.active, 'vi');
  page.tbLang.set('nonsense');
  assert.equal(page.tbLang.choice, 'auto');
  assert.equal(page.store.has('tb-lang'), false);
  assert.deepEqual([...page.tbLang.languages].map((l) => l.code), ['en', 'vi']);
});

// Every text the page shows goes through t or N_ as a literal; the Vietnamese
// dictionary must cover each one with the same placeholders, and carry no
// entry the page no longer uses.
test('Vietnamese dictionary covers every text of the page', () => {
  const used = new Set();
  const re = /\b(?:t|N_)\(\s*'((?:[^'\\]|\\.)*)'/g;
  for (const [, code] of SOURCES) {
    let m;
    while ((m = re.exec(code))) used.add(m[1].replace(/\\'/g, "'"));
  }
  assert.ok(used.size > 100, 'texts found: ' + used.size);
  const ui = vi.TB_I18N.vi.ui;
  const placeholders = (s) => (s.match(/\{[A-Za-z0-9_]+\}/g) || []).sort().join(' ');
  const missing = [...used].filter((s) => !Object.prototype.hasOwnProperty.call(ui, s));
  assert.deepEqual(missing, [], 'texts without a Vietnamese entry');
  const unused = Object.keys(ui).filter((k) => !used.has(k));
  assert.deepEqual(unused, [], 'Vietnamese entries the page does not use');
  for (const [k, v] of Object.entries(ui)) assert.equal(placeholders(v), placeholders(k), k);
});

test('no markup is built from strings', () => {
  for (const [name, code] of SOURCES) {
    assert.doesNotMatch(code, /\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/, name);
    assert.doesNotMatch(code, /\.style\.|setAttribute\('style'/, name);
  }
  const html = fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<script>|<script [^>]*>[^<]|<style|style=|\son[a-z]+=/i);
});
