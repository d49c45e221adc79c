// The real program for the page's end-to-end tests: finds the built tarnbayd,
// writes a configuration in a temporary folder (an FTP server and the
// administration page on free loopback ports, two accounts, the activity log
// on disk), sets the administrator password, and runs `tarnbayd run` with its
// event lines collected. Also the outside clients the tests need: curl for
// FTP transfers, a held FTP session (Debian's python ftplib) and a webhook
// receiver.
//
//   const { findBinary, startDaemon } = require('./real-server');
'use strict';

const { spawn, spawnSync, execFile } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const REPO = path.join(__dirname, '..', '..');
const PYTHON = '/usr/bin/python3';

const ADMIN_PASSWORD = 'page-admin-pass-1';
const ACCOUNTS = {
  alice: { password: 'alice-pass-1', home: '.', permissions: ['read', 'write', 'delete', 'list'] },
  bob: { password: 'bob-pass-1', home: 'bob', permissions: ['read', 'list'] },
};

// TB_BINARY, else the sanitizer build, else the plain build; null when none.
function findBinary() {
  const candidates = [process.env.TB_BINARY,
    path.join(REPO, 'build-asan', 'src', 'cmd', 'tarnbayd'),
    path.join(REPO, 'build', 'src', 'cmd', 'tarnbayd')];
  for (const c of candidates) {
    if (!c) continue;
    try {
      fs.accessSync(c, fs.constants.X_OK);
      return c;
    } catch (e) { /* next */ }
  }
  return null;
}

// A loopback port that nobody listens on now.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function runSync(bin, args, input) {
  const r = spawnSync(bin, args, { input: input || '', encoding: 'utf8', timeout: 60000 });
  if (r.status !== 0) {
    throw new Error(`${path.basename(bin)} ${args.join(' ')} exited ${r.status}: ${r.stderr || r.error}`);
  }
  return r.stdout;
}

// Waits until `check()` gives a truthy value, checking every `every` ms.
async function waitFor(check, what, timeoutMs, every) {
  const deadline = Date.now() + (timeoutMs || 20000);
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, every || 50));
  }
}

class Daemon {
  constructor(bin, dir) {
    this.bin = bin;
    this.dir = dir;
    this.configPath = path.join(dir, 'tarnbay.json');
    this.root = path.join(dir, 'share');
    this.events = []; // parsed standard-output lines of every run, oldest first
    this.output = []; // raw lines, for failure reports
    this.proc = null;
  }

  get url() { return `http://127.0.0.1:${this.adminPort}/`; }

  readConfig() { return JSON.parse(fs.readFileSync(this.configPath, 'utf8')); }

  writeConfig(cfg) { fs.writeFileSync(this.configPath, JSON.stringify(cfg, null, 2), { mode: 0o600 }); }

  async setup() {
    runSync(this.bin, ['init', '-config', this.configPath, '-root', this.root, '-no-accounts']);
    const hash = (pw) => runSync(this.bin, ['hash'], pw + '\n').trim();
    this.ftpPort = await freePort();
    this.adminPort = await freePort();
    const cfg = this.readConfig();
    cfg.servers = [{ protocol: 'ftp', bind: '127.0.0.1', port: this.ftpPort }];
    cfg.users = Object.entries(ACCOUNTS).map(([username, a]) => ({
      username, password_hash: hash(a.password), home: a.home, permissions: a.permissions,
    }));
    cfg.admin.bind = '127.0.0.1';
    cfg.admin.port = this.adminPort;
    this.writeConfig(cfg);
    fs.mkdirSync(path.join(this.root, 'bob'), { recursive: true });
    fs.writeFileSync(path.join(this.root, 'bob', 'readme.txt'), 'for bob\n');
    runSync(this.bin, ['passwd', '-config', this.configPath], ADMIN_PASSWORD + '\n');
  }

  // Starts `tarnbayd run` and waits for "admin_listening".
  async start() {
    if (this.proc) throw new Error('already running');
    const from = this.events.length;
    const proc = spawn(this.bin, ['run', '-config', this.configPath], {
      cwd: this.dir, stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=1' },
    });
    this.proc = proc;
    this.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    let buf = '';
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (chunk) => {
      buf += chunk;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        this.output.push(line);
        if (this.logFile) fs.appendFileSync(this.logFile, line + '\n');
        try { this.events.push(JSON.parse(line)); } catch (e) { /* not an event line */ }
      }
    });
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (chunk) => {
      this.output.push('stderr: ' + chunk.trimEnd());
      if (this.logFile) fs.appendFileSync(this.logFile, chunk);
    });
    let gone = null;
    this.exited.then((r) => { gone = r; });
    await waitFor(() => {
      if (gone) throw new Error(`tarnbayd run ended (${JSON.stringify(gone)}) before listening:\n${this.output.join('\n')}`);
      return this.events.slice(from).some((e) => e.msg === 'admin_listening');
    }, 'admin_listening', 60000);
  }

  // Stops with SIGTERM and waits for the exit; gives the exit code.
  async stop() {
    const proc = this.proc;
    if (!proc) return null;
    this.proc = null;
    proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 20000);
    const r = await this.exited;
    clearTimeout(timer);
    return r;
  }

  async restart() {
    await this.stop();
    await this.start();
  }

  // Waits for an event line matching `pred` logged after index `from`.
  waitEvent(pred, what, from, timeoutMs) {
    return waitFor(() => this.events.slice(from || 0).find(pred), what, timeoutMs || 20000);
  }
}

// Makes a folder, a configuration and a running program.
// `logFile`, when given, receives the program's output as it comes.
async function startDaemon(bin, logFile) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tb-ui-real-'));
  const d = new Daemon(bin, dir);
  d.logFile = logFile || null;
  if (d.logFile) fs.writeFileSync(d.logFile, '');
  await d.setup();
  await d.start();
  return d;
}

// curl with a hard time limit; resolves with { code, stdout, stderr }.
function curl(args) {
  return new Promise((resolve) => {
    execFile('curl', ['-sS', '--max-time', '30', ...args], { encoding: 'utf8' }, (err, stdout, stderr) => {
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr });
    });
  });
}

function ftpURL(port, user, password, remote) {
  return `ftp://${encodeURIComponent(user)}:${encodeURIComponent(password)}@127.0.0.1:${port}/${remote || ''}`;
}

// Uploads `bytes` bytes as `remote` over FTP; gives curl's exit code.
async function ftpUpload(port, user, password, remote, bytes) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tb-ui-up-')), 'data.bin');
  fs.writeFileSync(file, Buffer.alloc(bytes, 0x61));
  try {
    return await curl(['-T', file, ftpURL(port, user, password, remote)]);
  } finally {
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
}

const HOLD_SCRIPT = `
import ftplib, io, sys, time
host, port, user, pw, upload = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
f = ftplib.FTP()
f.connect(host, port, timeout=30)
f.login(user, pw)
if upload:
    f.storbinary('STOR held-upload.bin', io.BytesIO(b'z' * upload))
print('ready', flush=True)
try:
    while True:
        time.sleep(0.25)
        f.voidcmd('NOOP')
except Exception as e:
    print('closed', type(e).__name__, flush=True)
`;

// An FTP session that stays signed in (a NOOP every 250 ms) until the server
// closes it or `close()` ends the client. `ended` resolves with the client's
// last line ("closed ...") when the server cut it off.
async function holdFtpSession(port, user, password, uploadBytes) {
  const proc = spawn(PYTHON, ['-c', HOLD_SCRIPT, '127.0.0.1', String(port), user, password, String(uploadBytes || 0)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (c) => { out += c; });
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (c) => { err += c; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  let done = false;
  exited.then(() => { done = true; });
  await waitFor(() => {
    if (done && !out.includes('ready')) throw new Error('ftp client failed: ' + out + err);
    return out.includes('ready');
  }, 'the held ftp session', 30000);
  return {
    ended: exited.then(() => out.split('\n').filter(Boolean).pop()),
    close() { if (!done) proc.kill('SIGKILL'); return exited; },
  };
}

// An HTTP server that answers every POST with 204 and keeps what it got.
async function startHookReceiver() {
  const got = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      got.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(204);
      res.end();
    });
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${srv.address().port}/hook`,
    got,
    close: () => new Promise((resolve) => srv.close(resolve)),
  };
}

module.exports = {
  ADMIN_PASSWORD, ACCOUNTS, findBinary, freePort, startDaemon, waitFor,
  curl, ftpURL, ftpUpload, holdFtpSession, startHookReceiver,
};
