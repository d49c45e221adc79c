// A stand-in for the administration server, for looking at the page and for
// browser tests of its behaviour without the real program: it serves the
// pages, style sheets and script modules of src/admin/ui (by their path
// below it) with the real security headers and answers the JSON API with
// canned, shaped-alike data held in memory.
//
//   node tests/ui/mock-server.js [port]      serve on 127.0.0.1 (0 = any port)
//   const { startMockServer } = require('./mock-server');
//
// Password: "secret" (change with options.password). Only loopback.
// options.configure, when given, edits the starting configuration in place.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const UI_DIR = path.join(__dirname, '..', '..', 'src', 'admin', 'ui');

const SECURITY_HEADERS = {
  'Content-Security-Policy': "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Referrer-Policy': 'no-referrer',
};

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};

// Local time in the entry form: RFC 3339 with milliseconds and the zone.
function stamp(d) {
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  const off = -d.getTimezoneOffset();
  const zone = off === 0 ? 'Z' : (off > 0 ? '+' : '-') + pad(Math.floor(Math.abs(off) / 60)) + ':' + pad(Math.abs(off) % 60);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}${zone}`;
}

function baseConfig() {
  return {
    root: '/srv/share',
    servers: [
      { protocol: 'ftp', bind: '0.0.0.0', port: 2121, passive_ports: '50000-50100' },
      { protocol: 'ftps', bind: '0.0.0.0', port: 2990, tls_mode: 'explicit' },
      { protocol: 'sftp', bind: '0.0.0.0', port: 2222 },
    ],
    users: [
      { username: 'admin', home: '.', permissions: ['read', 'write', 'delete', 'list'] },
      { username: 'guest', permissions: ['read', 'list'] },
    ],
    security: {
      max_connections: 200, max_connections_per_ip: 20, max_login_failures: 5, ban_minutes: 15, max_upload_mb: 0,
      ban_escalation: { ban_multiplier: 1, ban_max_minutes: 0, ban_memory_hours: 0 },
    },
    log: { save: true, retention_days: 30, max_mb: 200 },
    hooks: [{ url: 'https://hooks.example.net/tarnbay', events: ['upload', 'login_failed'], secret: 'hush' }],
    commands: [],
  };
}

function configured(opts) {
  const c = baseConfig();
  if (opts.configure) opts.configure(c);
  return c;
}

function createState(opts) {
  const now = Date.now();
  const s = {
    password: opts.password || 'secret',
    config: configured(opts),
    passwords: new Map([['admin', 'x'], ['guest', 'x']]),
    running: true,
    since: new Date(now - 3 * 3600 * 1000),
    lastErr: '',
    sessionsIn: new Map(), // sign-in sessions: id -> expiry ms
    failures: new Map(), // address -> times
    entries: [],
    lastId: 0,
    blocked: [],
    sessions: [],
    files: [],
    webhooks: [],
    stats: { uploads: 0, downloads: 0, bytes_up: 0, bytes_down: 0, failures: 0 },
    tokens: [],
    failNextStart: '',
    requests: [],
  };
  return s;
}

function addEntry(s, level, event, attrs, when) {
  s.lastId++;
  const e = { id: s.lastId, time: stamp(when || new Date()), level, event };
  if (attrs && Object.keys(attrs).length) {
    e.attrs = {};
    for (const k of Object.keys(attrs).sort()) e.attrs[k] = attrs[k];
  }
  s.entries.push(e);
  if (s.entries.length > 5000) s.entries.shift();
  if (event === 'upload') { s.stats.uploads++; s.stats.bytes_up += attrs.bytes || 0; }
  if (event === 'download') { s.stats.downloads++; s.stats.bytes_down += attrs.bytes || 0; }
  if (event === 'upload_failed' || event === 'download_failed') s.stats.failures++;
  if (['upload', 'download', 'mkdir', 'delete', 'rename'].includes(event)) {
    const f = { time: e.time, event, path: attrs.path };
    if (attrs.proto) f.protocol = attrs.proto;
    if (attrs.user) f.user = attrs.user;
    if (attrs.target) f.target = attrs.target;
    if (attrs.bytes) f.bytes = attrs.bytes;
    s.files.unshift(f);
    if (s.files.length > 30) s.files.pop();
  }
  return e;
}

// Fills the state with a believable morning of activity.
function seed(s) {
  const t0 = Date.now() - 40 * 60 * 1000;
  let t = t0;
  const at = () => new Date((t += 37 * 1000));
  addEntry(s, 'INFO', 'admin_listening', { url: 'http://127.0.0.1:8480/' }, at());
  for (const [proto, address] of [['ftp', '0.0.0.0:2121'], ['ftps', '0.0.0.0:2990'], ['sftp', '0.0.0.0:2222']]) {
    addEntry(s, 'INFO', 'listening', { proto, address }, at());
  }
  const ana = { proto: 'sftp', remote: '192.168.1.23:51234', user: 'admin' };
  const guest = { proto: 'ftps', remote: '10.0.0.7:40022', user: 'guest' };
  addEntry(s, 'INFO', 'connect', { proto: 'sftp', remote: ana.remote }, at());
  addEntry(s, 'INFO', 'login', ana, at());
  addEntry(s, 'INFO', 'upload', { ...ana, path: '/reports/2026-q4.pdf', bytes: 2411724 }, at());
  addEntry(s, 'INFO', 'mkdir', { ...ana, path: '/photos/holiday' }, at());
  addEntry(s, 'INFO', 'upload', { ...ana, path: '/photos/holiday/IMG_0042.jpg', bytes: 5368709 }, at());
  addEntry(s, 'INFO', 'connect', { proto: 'ftps', remote: guest.remote }, at());
  addEntry(s, 'INFO', 'login', guest, at());
  addEntry(s, 'INFO', 'download', { ...guest, path: '/reports/2026-q4.pdf', bytes: 2411724 }, at());
  addEntry(s, 'WARN', 'denied', { ...guest, op: 'remove', path: '/reports/2026-q4.pdf' }, at());
  addEntry(s, 'INFO', 'rename', { ...ana, path: '/notes.txt', target: '/archive/notes-old.txt' }, at());
  addEntry(s, 'WARN', 'upload_failed', { ...ana, path: '/video/big.mkv', bytes: 104857600, error: 'write /video/big.mkv: file is larger than the upload limit' }, at());
  for (let i = 0; i < 5; i++) {
    addEntry(s, 'WARN', 'login_failed', { proto: 'ftp', remote: '203.0.113.9:6100' + i, user: 'root' }, at());
  }
  addEntry(s, 'WARN', 'blocked', { remote: '203.0.113.9', minutes: 15, level: 1, reason: 'too many wrong passwords' }, at());
  addEntry(s, 'WARN', 'refused', { proto: 'ftp', remote: '203.0.113.9', reason: 'address is blocked after wrong passwords' }, at());
  addEntry(s, 'WARN', 'hook_failed', { url: 'https://hooks.example.net/tarnbay', status: 503 }, at());
  addEntry(s, 'INFO', 'delete', { ...ana, path: '/tmp/scratch.bin' }, at());
  addEntry(s, 'INFO', 'api_token_used', { token: 'backup script', id: 'a1b2c3d4', method: 'GET', path: '/api/status', remote: '127.0.0.1' }, at());
  addEntry(s, 'ERROR', 'command_failed', { name: 'notify', event: 'upload', duration_ms: 30001, exit: -1, error: 'timed out after 30s and was killed' }, at());
  addEntry(s, 'INFO', 'some_future_event', { reason: 'queue is full' }, at());
  addEntry(s, 'INFO', 'download', { ...ana, path: '/photos/holiday/IMG_0042.jpg', bytes: 5368709 }, at());

  s.sessions = [
    { id: 'a1b2c3d4e5f6', server: 2, protocol: 'sftp', remote: ana.remote, user: 'admin', since: stamp(new Date(t0 + 60000)), bytes_up: 7780433, bytes_down: 5368709, files: 3, transfers: 1 },
    { id: '0f1e2d3c4b5a', server: 1, protocol: 'ftps', remote: guest.remote, user: 'guest', since: stamp(new Date(t0 + 400000)), bytes_up: 0, bytes_down: 2411724, files: 1, transfers: 0 },
    { id: '99aa88bb77cc', server: 0, protocol: 'ftp', remote: '[2001:db8::5]:50110', user: '', since: stamp(new Date()), bytes_up: 0, bytes_down: 0, files: 0, transfers: 0 },
  ];
  s.blocked = [{ address: '203.0.113.9', until: stamp(new Date(Date.now() + 14 * 60000)), level: 1 }];
  s.webhooks = [
    { time: stamp(new Date(t - 5000)), event: 'upload', host: 'hooks.example.net', ok: true, status: 204, attempts: 1 },
    { time: stamp(new Date(t - 60000)), event: 'login_failed', host: 'hooks.example.net', ok: false, status: 503, attempts: 3 },
    { time: stamp(new Date(t - 90000)), event: 'upload', host: 'hooks.example.net', ok: false, error: 'dial tcp: connection refused', attempts: 3 },
  ];
  s.tokens = [
    { id: 'a1b2c3d4', label: 'backup script', scope: 'read', created: '2026-11-02T09:14:00Z', last_used: stamp(new Date(t)) },
    { id: '5e6f7a8b', label: 'deploy', scope: 'full', created: '2026-12-01T17:40:00Z' },
  ];
}

function view(s) {
  const c = JSON.parse(JSON.stringify(s.config));
  for (const h of c.hooks || []) {
    if (h.secret) h.has_secret = true;
    delete h.secret;
  }
  for (const u of c.users || []) {
    delete u.password;
    delete u.password_hash;
  }
  return c;
}

function status(s) {
  const out = { version: '1.0.0', running: s.running };
  if (s.running) out.since = stamp(s.since);
  if (s.lastErr) out.error = s.lastErr;
  out.servers = s.config.servers.map((x, i) => {
    const on = s.running && !x.disabled;
    return {
      protocol: x.protocol,
      address: (x.bind && x.bind.includes(':') ? '[' + x.bind + ']' : x.bind || '') + ':' + x.port,
      running: on,
      disabled: !!x.disabled,
      sessions: on ? s.sessions.filter((y) => y.server === i).length : 0,
    };
  });
  return out;
}

function validate(s, c) {
  const problems = [];
  if (!c.root) problems.push('root: required');
  if (!Array.isArray(c.servers) || !c.servers.length) problems.push('servers: at least one is required');
  const seen = new Map();
  (c.servers || []).forEach((x, i) => {
    const p = String(x.protocol || '').toLowerCase();
    if (!['ftp', 'ftps', 'sftp'].includes(p)) problems.push(`servers[${i}].protocol: ${JSON.stringify(p)} is not "ftp", "ftps" or "sftp"`);
    if (!(x.port >= 1 && x.port <= 65535)) problems.push(`servers[${i}].port: ${x.port} is outside 1-65535`);
    const addr = (x.bind || '0.0.0.0') + ':' + x.port;
    if (seen.has(addr)) problems.push(`servers[${i}]: ${addr} is used by another server`);
    seen.set(addr, i);
  });
  const names = new Set();
  (c.users || []).forEach((u, i) => {
    if (!u.username) problems.push(`users[${i}].username: required`);
    else if (names.has(u.username)) problems.push(`users[${i}].username: ${JSON.stringify(u.username)} is defined twice`);
    names.add(u.username);
    for (const p of u.permissions || []) {
      if (!['read', 'write', 'delete', 'list'].includes(p)) problems.push(`users[${i}].permissions: ${JSON.stringify(p)} is not "read", "write", "delete" or "list"`);
    }
  });
  (c.security && c.security.allow || []).forEach((a, i) => {
    if (!/^[0-9a-fA-F.:]+(\/\d+)?$/.test(a)) problems.push(`security.allow[${i}]: ${JSON.stringify(a)} is not an IP address or a network like 192.168.1.0/24`);
  });
  (c.hooks || []).forEach((h, i) => {
    if (!/^https?:\/\/[^/]+/i.test(h.url || '')) problems.push(`hooks[${i}].url: ${JSON.stringify(h.url || '')} must start with http:// or https://`);
  });
  for (const u of c.users || []) {
    if (!u.password && !s.passwords.has(u.username)) return `account ${JSON.stringify(u.username)} is new and needs a password`;
  }
  return problems.join('\n');
}

const CONFIG_KEYS = new Set(['root', 'data_dir', 'servers', 'users', 'admin', 'security', 'log', 'hooks', 'commands', 'api_tokens']);

function startMockServer(options) {
  const opts = options || {};
  const s = createState(opts);
  if (opts.seed !== false) seed(s);

  function send(res, code, body, headers) {
    res.writeHead(code, { ...SECURITY_HEADERS, ...(headers || {}) });
    res.end(body);
  }
  function json(res, code, value, headers) {
    const text = JSON.stringify(value).replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026') + '\n';
    send(res, code, text, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...(headers || {}) });
  }
  const fail = (res, code, msg, headers) => json(res, code, { error: msg }, headers);

  function cookie(req) {
    const m = /(?:^|;\s*)tarnbay_session=([^;]*)/.exec(req.headers.cookie || '');
    return m ? m[1] : '';
  }
  function signedIn(req) {
    const id = cookie(req);
    const exp = s.sessionsIn.get(id);
    if (exp === undefined) return false;
    if (Date.now() > exp) { s.sessionsIn.delete(id); return false; }
    return true;
  }
  function lockedOut(addr) {
    const now = Date.now();
    const list = (s.failures.get(addr) || []).filter((x) => now - x < 60000);
    if (!list.length) { s.failures.delete(addr); return 0; }
    s.failures.set(addr, list);
    return list.length < 5 ? 0 : 60000 - (now - list[0]);
  }

  async function readBody(req) {
    const chunks = [];
    let n = 0;
    for await (const c of req) {
      n += c.length;
      if (n > 1048576) throw new Error('http: request body too large');
      chunks.push(c);
    }
    const text = Buffer.concat(chunks).toString('utf8');
    if (!text.trim()) throw new Error('EOF');
    return JSON.parse(text);
  }

  async function handleApi(req, res, url) {
    const method = req.method;
    const p = url.pathname;
    s.requests.push(method + ' ' + p);
    const site = req.headers['sec-fetch-site'];
    if (site && site !== 'same-origin' && site !== 'none') return fail(res, 403, 'cross-site request refused');
    const open = (method === 'GET' && p === '/api/app') || (method === 'POST' && p === '/api/login');
    if (method !== 'GET') {
      const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
      if (type !== 'application/json') return fail(res, 415, 'Content-Type must be application/json');
    }
    const known = /^\/api\/(app|login|logout|status|dashboard|start|stop|config|blocked|unblock|logs|logs\.csv|tokens|tokens\/[^/]+|sessions\/[^/]+\/disconnect)$/.test(p);
    if (!known) return fail(res, 404, 'no such endpoint');
    if (!open && !signedIn(req)) return fail(res, 401, 'sign in first');
    let body = null;
    if (method !== 'GET' && !['/api/start', '/api/stop'].includes(p) && !p.endsWith('/disconnect')) {
      try {
        body = await readBody(req);
      } catch (e) {
        return fail(res, 400, 'request body: ' + e.message);
      }
    }
    const addr = req.socket.remoteAddress;
    const route = method + ' ' + p.replace(/^\/api\/tokens\/[^/]+$/, '/api/tokens/{id}').replace(/^\/api\/sessions\/[^/]+\/disconnect$/, '/api/sessions/{id}/disconnect');
    switch (route) {
      case 'GET /api/app': return json(res, 200, { desktop: false });
      case 'POST /api/login': {
        const left = lockedOut(addr);
        if (left > 0) return fail(res, 429, 'too many wrong passwords; try again in a minute', { 'Retry-After': String(Math.floor(left / 1000) + 1) });
        if (Object.keys(body || {}).some((k) => k !== 'password')) return fail(res, 400, 'request body: json: unknown field');
        if ((body && body.password) !== s.password) {
          const list = s.failures.get(addr) || [];
          list.push(Date.now());
          s.failures.set(addr, list);
          addEntry(s, 'WARN', 'admin_login_failed', { remote: addr });
          return fail(res, 401, 'wrong password');
        }
        const id = crypto.randomBytes(32).toString('hex');
        s.sessionsIn.set(id, Date.now() + 12 * 3600 * 1000);
        s.failures.delete(addr);
        addEntry(s, 'INFO', 'admin_login', { remote: addr });
        return json(res, 200, status(s), { 'Set-Cookie': `tarnbay_session=${id}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict` });
      }
      case 'POST /api/logout':
        s.sessionsIn.delete(cookie(req));
        return json(res, 200, {}, { 'Set-Cookie': 'tarnbay_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict' });
      case 'GET /api/status': return json(res, 200, status(s));
      case 'POST /api/start':
        if (!s.running) {
          s.stats = { uploads: 0, downloads: 0, bytes_up: 0, bytes_down: 0, failures: 0 };
          if (s.failNextStart) {
            s.lastErr = s.failNextStart;
            addEntry(s, 'ERROR', 'start_failed', { error: s.lastErr });
          } else {
            s.running = true;
            s.since = new Date();
            s.lastErr = '';
            s.config.servers.forEach((x) => {
              if (!x.disabled) addEntry(s, 'INFO', 'listening', { proto: x.protocol, address: (x.bind || '0.0.0.0') + ':' + x.port });
            });
          }
        }
        return json(res, 200, status(s));
      case 'POST /api/stop':
        if (s.running) {
          s.running = false;
          s.lastErr = '';
          s.sessions = [];
          addEntry(s, 'INFO', 'stopped');
        }
        return json(res, 200, status(s));
      case 'GET /api/config': return json(res, 200, view(s));
      case 'PUT /api/config': {
        const extra = Object.keys(body || {}).find((k) => !CONFIG_KEYS.has(k));
        if (extra) return fail(res, 400, `request body: json: unknown field "${extra}"`);
        const problem = validate(s, body);
        if (problem) return fail(res, 400, problem);
        const saved = s.config;
        const next = JSON.parse(JSON.stringify(body));
        for (const h of next.hooks || []) {
          if (!h.secret && h.has_secret) {
            const old = (saved.hooks || []).find((x) => x.url === h.url);
            if (old && old.secret) h.secret = old.secret;
          }
          delete h.has_secret;
        }
        for (const u of next.users || []) {
          if (u.password) s.passwords.set(u.username, 'x');
          delete u.password;
          delete u.password_hash;
        }
        s.config = next;
        addEntry(s, 'INFO', 'config_saved');
        if (s.running) {
          s.sessions = [];
          s.since = new Date();
          s.stats = { uploads: 0, downloads: 0, bytes_up: 0, bytes_down: 0, failures: 0 };
          if (s.failNextStart) {
            s.running = false;
            s.lastErr = s.failNextStart;
          }
        }
        return json(res, 200, { config: view(s), status: status(s) });
      }
      case 'GET /api/blocked': return json(res, 200, { blocked: s.blocked });
      case 'POST /api/unblock': {
        const before = s.blocked.length;
        s.blocked = s.blocked.filter((b) => b.address !== body.address);
        if (s.blocked.length !== before) addEntry(s, 'INFO', 'unblocked', { remote: body.address });
        return json(res, 200, { blocked: s.blocked });
      }
      case 'GET /api/logs': {
        const after = url.searchParams.get('after') || '';
        if (after !== '' && !/^\d+$/.test(after)) return fail(res, 400, 'after must be a record id');
        const n = Number(after || 0);
        let list = s.entries.filter((e) => e.id > n);
        if (list.length > 1000) list = n === 0 ? list.slice(-1000) : list.slice(0, 1000);
        return json(res, 200, { entries: list });
      }
      case 'GET /api/logs.csv': {
        const rows = ['time,level,event,proto,user,remote,path,target,bytes,error,other'];
        for (const e of s.entries) {
          const a = e.attrs || {};
          rows.push([e.time, e.level, e.event, a.proto, a.user, a.remote, a.path, a.target, a.bytes, a.error, '']
            .map((x) => (x === undefined ? '' : String(x))).map((x) => (/[",\n\r]/.test(x) ? '"' + x.replace(/"/g, '""') + '"' : x)).join(','));
        }
        return send(res, 200, rows.join('\n') + '\n', {
          'Content-Type': 'text/csv; charset=utf-8', 'Cache-Control': 'no-store',
          'Content-Disposition': 'attachment; filename="tarnbay-log-20261216-120000.csv"',
        });
      }
      case 'GET /api/dashboard': {
        const counts = {};
        for (const x of s.sessions) counts[x.protocol] = (counts[x.protocol] || 0) + 1;
        const stats = { ...s.stats };
        if (s.running) stats.since = stamp(s.since);
        return json(res, 200, { sessions: s.sessions, counts, stats, blocked: s.blocked, files: s.files, webhooks: s.webhooks });
      }
      case 'POST /api/sessions/{id}/disconnect': {
        const id = decodeURIComponent(p.split('/')[3]);
        const found = s.sessions.find((x) => x.id === id);
        if (!found) return fail(res, 404, 'no such session; it may have ended already');
        s.sessions = s.sessions.filter((x) => x.id !== id);
        addEntry(s, 'INFO', 'disconnect_forced', { proto: found.protocol, remote: found.remote, user: found.user, id });
        return json(res, 200, { disconnected: id });
      }
      case 'GET /api/tokens': return json(res, 200, { tokens: s.tokens, max: 20 });
      case 'POST /api/tokens': {
        const label = String(body.label || '').trim();
        if (!label) return fail(res, 400, 'give the token a label');
        if ([...label].length > 64) return fail(res, 400, 'the label must be at most 64 characters');
        if (body.scope !== 'read' && body.scope !== 'full') return fail(res, 400, 'scope must be "read" or "full"');
        if (s.tokens.length >= 20) return fail(res, 400, 'api_tokens: at most 20 are allowed');
        const info = { id: crypto.randomBytes(4).toString('hex'), label, scope: body.scope, created: new Date().toISOString().replace(/\.\d+Z$/, 'Z') };
        s.tokens.push(info);
        addEntry(s, 'INFO', 'api_token_created', { token: label, id: info.id, scope: info.scope });
        return json(res, 200, { token: 'tbk_' + crypto.randomBytes(32).toString('hex'), info });
      }
      case 'DELETE /api/tokens/{id}': {
        const id = decodeURIComponent(p.split('/')[3]);
        const tok = s.tokens.find((x) => x.id === id);
        if (!tok) return fail(res, 404, 'no such token');
        s.tokens = s.tokens.filter((x) => x.id !== id);
        addEntry(s, 'INFO', 'api_token_revoked', { token: tok.label, id });
        return json(res, 200, { tokens: s.tokens, max: 20 });
      }
      default:
        return fail(res, 404, 'no such endpoint');
    }
  }

  // A file of the folder by its path below it; anything else, a name outside
  // it included, is not found.
  function handleStatic(req, res, url) {
    const dir = opts.uiDir || UI_DIR;
    let name = '';
    try {
      name = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    } catch (e) {
      // Not a valid escape: no such file.
    }
    const file = path.resolve(dir, name);
    const inside = !path.relative(dir, file).startsWith('..') && !name.includes('\0');
    if (!inside || !TYPES[path.extname(name)] || !fs.statSync(file, { throwIfNoEntry: false })?.isFile()) {
      return send(res, 404, '404 page not found\n', { 'Content-Type': 'text/plain; charset=utf-8' });
    }
    return send(res, 200, fs.readFileSync(file), { 'Content-Type': TYPES[path.extname(name)] });
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = url.pathname;
    const done = p.startsWith('/api/') ? handleApi(req, res, url) : handleStatic(req, res, url);
    Promise.resolve(done).catch((e) => {
      if (!res.headersSent) fail(res, 500, String(e && e.message));
    });
  });

  return new Promise((resolve) => {
    server.listen(opts.port || 0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        state: s,
        addEntry: (level, event, attrs) => addEntry(s, level, event, attrs),
        // Ends every sign-in session, as a restart of the program does.
        expireSessions: () => s.sessionsIn.clear(),
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
      });
    });
  });
}

module.exports = { startMockServer, stamp, SECURITY_HEADERS };

if (require.main === module) {
  startMockServer({ port: Number(process.argv[2] || 8480) }).then((m) => {
    process.stdout.write(`mock administration page on ${m.url} (password "secret")\n`);
  });
}
