#!/usr/bin/python3
"""Soak run of tarnbayd: many clients over FTP, FTPS and SFTP for minutes.

Starts the real program with a generated configuration on free loopback
ports, runs SOAK_CLIENTS clients (worker processes of client threads, see
clients.py) for SOAK_SECONDS while an administrator disconnects sessions
through the API and applies a configuration once half-way; then checks:

  - every confirmed upload is on disk with its SHA-256 (or was deleted after
    being checked there), and every download matched
  - descriptors and threads of the server are back near their start, and its
    resident memory grew by less than SOAK_RSS_MB
  - the activity log files hold exactly one finished-transfer event for each
    confirmed transfer, none for a transfer that never happened, and at most
    one for a transfer that was cut
  - "disconnect_forced" and "config_saved" match what the administrator did

Usage: soak.py BINARY   (environment: SOAK_CLIENTS, SOAK_SECONDS, SOAK_WORKERS,
SOAK_ABORT_RATE, SOAK_RSS_MB, SOAK_KEEP=1 keeps the work folder)
"""

import glob
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

HOST = "127.0.0.1"
USER = "soak"
PASSWORD = "soak-password-4711"


def env_int(name, default):
    v = os.environ.get(name, "")
    return int(v) if v else default


def free_ports(n):
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind((HOST, 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def log(msg):
    print("soak: " + msg, flush=True)


# --- Worker process -------------------------------------------------------------

def worker_main(spec_path, out_path):
    import clients
    with open(spec_path) as f:
        spec = json.load(f)
    stats = clients.Stats()
    pool = clients.Pool(spec["seed"])
    # Starting Python and paramiko takes seconds on a busy machine: the clock
    # starts when every worker is ready.
    open(out_path + ".ready", "w").close()
    go_path = os.path.join(os.path.dirname(spec_path), "go.json")
    while not os.path.exists(go_path):
        time.sleep(0.1)
    with open(go_path) as f:
        go = json.load(f)
    spec["deadline"] = go["deadline"]
    threads = []
    for cid in spec["clients"]:
        proto = ("ftp", "ftps", "sftp")[cid % 3]
        c = clients.Client(cid, proto, spec["opts"], pool, stats, spec["deadline"])
        threads.append(c)
        c.start()
        time.sleep(0.02)  # do not open every connection in the same instant
    hard_end = spec["deadline"] + spec["grace"]
    hung = []
    for t in threads:
        t.join(max(0.0, hard_end - time.time()))
        if t.is_alive():
            hung.append(t.name)
    with stats.lock:
        result = stats.as_dict()
    result["hung"] = hung
    with open(out_path + ".tmp", "w") as f:
        json.dump(result, f)
    os.rename(out_path + ".tmp", out_path)
    os._exit(0)  # hung threads must not hold the process


# --- The server -------------------------------------------------------------------

class Server:
    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.config = os.path.join(work, "tarnbay.json")
        self.root = os.path.join(work, "files")
        self.home = os.path.join(self.root, USER)
        self.data = os.path.join(work, "tarnbay-data")
        self.proc = None

    def run_cmd(self, *args, stdin=None):
        r = subprocess.run([self.binary, *args], input=stdin, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("%s %s: %s%s" % (self.binary, " ".join(args), r.stdout, r.stderr))
        return r.stdout

    def configure(self):
        self.run_cmd("init", "-config", self.config, "-root", self.root)
        with open(self.config) as f:
            cfg = json.load(f)
        ftp, ftps, sftp, admin = free_ports(4)
        self.ports = {"ftp": ftp, "ftps": ftps, "sftp": sftp}
        self.admin_port = admin
        cfg["servers"] = [
            {"protocol": "ftp", "bind": HOST, "port": ftp},
            {"protocol": "ftps", "bind": HOST, "port": ftps, "tls_mode": "explicit"},
            {"protocol": "sftp", "bind": HOST, "port": sftp},
        ]
        password_hash = self.run_cmd("hash", stdin=PASSWORD + "\n").strip()
        cfg["users"] = [{"username": USER, "password_hash": password_hash, "home": USER,
                         "permissions": ["read", "write", "delete", "list"]}]
        cfg["admin"]["bind"] = HOST
        cfg["admin"]["port"] = admin
        sec = cfg["security"]
        # Every client comes from 127.0.0.1: the limits must admit all of them.
        sec["max_connections"] = 4000
        sec["max_connections_per_ip"] = 4000
        sec["max_unauthenticated_per_ip"] = 0
        sec["max_connections_per_ip_per_minute"] = 0
        sec["max_login_failures"] = 1000
        cfg["log"] = {"save": True, "retention_days": 30, "max_mb": 2000}
        os.makedirs(self.home, exist_ok=True)
        with open(self.config, "w") as f:
            json.dump(cfg, f, indent=2)
        out = self.run_cmd("token", "create", "-config", self.config, "-label", "soak", "-scope", "full")
        self.token = next(w for w in out.split() if w.startswith("tbk_"))

    def start(self):
        self.stdout = open(os.path.join(self.work, "stdout.jsonl"), "w")
        self.stderr = open(os.path.join(self.work, "stderr.txt"), "w")
        self.proc = subprocess.Popen([self.binary, "run", "-config", self.config],
                                     stdout=self.stdout, stderr=self.stderr, cwd=self.work)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("tarnbayd exited with %d at start" % self.proc.returncode)
            try:
                st = self.api("GET", "/api/status")
                if st.get("running"):
                    return
            except (OSError, urllib.error.URLError):
                pass
            time.sleep(0.2)
        raise RuntimeError("tarnbayd did not start within 30 seconds")

    def api(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://%s:%d%s" % (HOST, self.admin_port, path), data=data, method=method)
        req.add_header("Authorization", "Bearer " + self.token)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"{}")

    def sample(self):
        pid = self.proc.pid
        rss = threads = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) * 1024
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return {"fds": fds, "threads": threads, "rss": rss}

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "killed after 60 s"


# --- The administrator --------------------------------------------------------------

class Admin(threading.Thread):
    """Polls the log like the page does, disconnects random sessions, and
    applies an edited configuration once, half-way."""

    def __init__(self, server, start, seconds, stop_event):
        super().__init__(daemon=True, name="admin")
        self.server = server
        self.start_time = start
        self.seconds = seconds
        self.stop_event = stop_event
        self.rng = random.Random(7)
        self.disconnects = 0
        self.disconnect_misses = 0
        self.applies = 0
        self.apply_seconds = 0.0
        self.polls = 0
        self.errors = []
        self.samples = []

    def run(self):
        after = 0
        next_kick = time.time() + 5
        apply_at = self.start_time + self.seconds / 2
        while not self.stop_event.wait(1.5):
            now = time.time()
            try:
                self.samples.append(self.server.sample())
                got = self.server.api("GET", "/api/logs?after=%d" % after)
                if got["entries"]:
                    after = got["entries"][-1]["id"]
                self.polls += 1
                if now >= next_kick and now < self.start_time + self.seconds - 5:
                    next_kick = now + self.rng.uniform(2, 6)
                    self.kick()
                if self.applies == 0 and now >= apply_at:
                    self.apply()
            except Exception as e:
                self.errors.append("%s: %r" % (time.strftime("%H:%M:%S"), e))

    def kick(self):
        dash = self.server.api("GET", "/api/dashboard")
        sessions = dash["sessions"]
        for s in self.rng.sample(sessions, min(len(sessions), self.rng.randint(1, 3))):
            try:
                self.server.api("POST", "/api/sessions/%s/disconnect" % s["id"])
                self.disconnects += 1
            except urllib.error.HTTPError as e:
                if e.code != 404:  # the session may have ended by itself
                    raise
                self.disconnect_misses += 1

    def apply(self):
        cfg = self.server.api("GET", "/api/config")
        cfg["security"]["ban_minutes"] = cfg["security"].get("ban_minutes", 15) + 1
        for s in cfg["servers"]:
            s["idle_timeout_minutes"] = 10
        t0 = time.time()
        got = self.server.api("PUT", "/api/config", cfg, timeout=120)
        self.apply_seconds = time.time() - t0
        if not got["status"].get("running"):
            raise RuntimeError("servers not running after apply: %r" % got["status"])
        self.applies += 1
        log("configuration applied (servers restarted) at %+.0f s" % (time.time() - self.start_time))


# --- Checks ---------------------------------------------------------------------------

def read_log_files(data_dir):
    entries = []
    for path in sorted(glob.glob(os.path.join(data_dir, "logs", "events-*.jsonl"))):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    entries.append(json.loads(line))
    return entries


def check_log(entries, res, admin):
    """Problems of the activity log against what the clients saw."""
    problems = []
    ids = [e["id"] for e in entries]
    if ids != sorted(ids) or len(set(ids)) != len(ids):
        problems.append("log ids are not strictly increasing")
    if ids and ids[-1] - ids[0] + 1 != len(ids):
        problems.append("log ids have gaps: %d entries for ids %d..%d" % (len(ids), ids[0], ids[-1]))
    finished = {"upload": {}, "download": {}}
    failed = {"upload": {}, "download": {}}
    counts = {}
    for e in entries:
        ev = e["event"]
        counts[ev] = counts.get(ev, 0) + 1
        kind = ev.replace("_failed", "")
        if kind not in finished:
            continue
        name = os.path.basename(e.get("attrs", {}).get("path", ""))
        table = failed if ev.endswith("_failed") else finished
        table[kind].setdefault(name, []).append(e)

    def check(kind, ok, cut, size_of):
        for name in ok:
            done, bad = finished[kind].get(name, []), failed[kind].get(name, [])
            if len(done) != 1 or bad:
                problems.append("%s %s confirmed: %d %r and %d %r events" % (kind, name, len(done), kind, len(bad),
                                                                            kind + "_failed"))
            elif done[0]["attrs"].get("bytes") != size_of(name):
                problems.append("%s %s: logged %r bytes, want %d" % (kind, name, done[0]["attrs"].get("bytes"),
                                                                     size_of(name)))
        for name in cut:
            n = len(finished[kind].get(name, [])) + len(failed[kind].get(name, []))
            if n > 1:
                problems.append("%s %s cut: %d events" % (kind, name, n))
        for table in (finished, failed):
            for name in table[kind]:
                if name not in ok and name not in cut:
                    problems.append("%s %s logged but never attempted" % (kind, name))

    sizes = {k: v[0] for k, v in res["uploads_ok"].items()}
    check("upload", set(res["uploads_ok"]), set(res["uploads_cut"]), lambda n: sizes[n])
    check("download", set(res["downloads_ok"]), set(res["downloads_cut"]), lambda n: sizes[n])
    if counts.get("config_saved", 0) != admin.applies:
        problems.append("config_saved logged %d times, applied %d" % (counts.get("config_saved", 0), admin.applies))
    if counts.get("disconnect_forced", 0) < admin.disconnects:
        problems.append("disconnect_forced logged %d times, %d disconnects answered"
                        % (counts.get("disconnect_forced", 0), admin.disconnects))
    deleted_logged = sum(1 for e in entries if e["event"] == "delete")
    if deleted_logged < len(res["deleted"]):
        problems.append("delete logged %d times, %d files deleted" % (deleted_logged, len(res["deleted"])))
    return problems, counts, {k: len(v) for k, v in finished.items()}, {k: len(v) for k, v in failed.items()}


def merge(results):
    out = {"uploads_ok": {}, "uploads_cut": [], "downloads_ok": [], "downloads_cut": [], "deleted": [],
           "verified_on_disk": 0, "errors": {}, "error_samples": {}, "bytes_up": 0, "bytes_down": 0,
           "sessions": 0, "aborts": 0, "drops": 0, "corrupt": [], "hung": []}
    for r in results:
        out["uploads_ok"].update(r["uploads_ok"])
        for k in ("uploads_cut", "downloads_ok", "downloads_cut", "deleted", "corrupt", "hung"):
            out[k] += r[k]
        for k in ("verified_on_disk", "bytes_up", "bytes_down", "sessions", "aborts", "drops"):
            out[k] += r[k]
        for k, v in r["errors"].items():
            out["errors"][k] = out["errors"].get(k, 0) + v
        for k, v in r["error_samples"].items():
            out["error_samples"].setdefault(k, [])
            out["error_samples"][k] = (out["error_samples"][k] + v)[:5]
    return out


def mib(n):
    return "%.1f MiB" % (n / 1048576)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    n_clients = env_int("SOAK_CLIENTS", 200)
    seconds = env_int("SOAK_SECONDS", 300)
    n_workers = max(1, min(env_int("SOAK_WORKERS", 8), n_clients))
    abort_rate = float(os.environ.get("SOAK_ABORT_RATE", "0.05"))
    rss_bound = env_int("SOAK_RSS_MB", 128) * 1048576
    grace = 240  # seconds after the deadline for the last transfers to end

    work = tempfile.mkdtemp(prefix="tarnbay-soak-")
    log("work folder %s" % work)
    server = Server(binary, work)
    server.configure()
    server.start()
    time.sleep(1)
    before = server.sample()
    log("server pid %d: %d fds, %d threads, RSS %s" % (server.proc.pid, before["fds"], before["threads"],
                                                       mib(before["rss"])))

    opts = {"host": HOST, "ports": server.ports, "user": USER, "password": PASSWORD, "home": server.home,
            "abort_rate": abort_rate, "seed": 1}
    workers = []
    for w in range(n_workers):
        spec = {"clients": list(range(w, n_clients, n_workers)), "opts": opts, "seed": w + 1, "grace": grace}
        spec_path = os.path.join(work, "worker-%d.json" % w)
        with open(spec_path, "w") as f:
            json.dump(spec, f)
        out_path = os.path.join(work, "result-%d.json" % w)
        workers.append((subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", spec_path, out_path]),
                        out_path))
    ready_by = time.time() + 180
    while time.time() < ready_by and not all(os.path.exists(o + ".ready") or p.poll() is not None
                                             for p, o in workers):
        time.sleep(0.2)
    start = time.time()
    deadline = start + seconds
    with open(os.path.join(work, "go.json.tmp"), "w") as f:
        json.dump({"deadline": deadline}, f)
    os.rename(os.path.join(work, "go.json.tmp"), os.path.join(work, "go.json"))
    log("%d clients in %d processes for %d s (ports ftp %d, ftps %d, sftp %d, admin %d)"
        % (n_clients, n_workers, seconds, server.ports["ftp"], server.ports["ftps"], server.ports["sftp"],
           server.admin_port))

    stop_event = threading.Event()
    admin = Admin(server, start, seconds, stop_event)
    admin.start()
    results, failures = [], []
    for proc, out_path in workers:
        try:
            proc.wait(timeout=max(1.0, deadline + grace + 60 - time.time()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if not os.path.exists(out_path):
            failures.append("worker %s ended without results (status %s)" % (out_path, proc.returncode))
            continue
        with open(out_path) as f:
            results.append(json.load(f))
    stop_event.set()
    admin.join(30)
    ended = time.time()
    res = merge(results)
    if server.proc.poll() is not None:
        failures.append("tarnbayd exited during the run with status %s" % server.proc.returncode)

    # Clients are gone: descriptors and threads must come back down.
    after = server.sample() if server.proc.poll() is None else before
    settle = time.time() + 30
    while time.time() < settle and (after["fds"] > before["fds"] + 2 or after["threads"] > before["threads"] + 2):
        time.sleep(1)
        after = server.sample()
    peak = {k: max([s[k] for s in admin.samples] + [after[k]]) for k in before}
    if after["fds"] > before["fds"] + 2:
        failures.append("descriptors: %d before, %d after" % (before["fds"], after["fds"]))
    if after["threads"] > before["threads"] + 2:
        failures.append("threads: %d before, %d after" % (before["threads"], after["threads"]))
    if after["rss"] - before["rss"] > rss_bound:
        failures.append("resident memory grew by %s (bound %s)" % (mib(after["rss"] - before["rss"]), mib(rss_bound)))
    try:
        dash = server.api("GET", "/api/dashboard")
        if dash["sessions"]:
            failures.append("%d sessions still listed after every client left" % len(dash["sessions"]))
    except Exception as e:
        failures.append("dashboard after the run: %r" % e)

    status = server.stop()
    if status != 0:
        failures.append("tarnbayd stopped with status %s" % status)

    # Every confirmed upload: on disk with its hash, or deleted after a check.
    deleted = set(res["deleted"])
    import clients
    on_disk = 0
    for name, (size, digest) in sorted(res["uploads_ok"].items()):
        if name in deleted:
            continue
        problem = clients.check_on_disk(os.path.join(server.home, name), size, digest)
        if problem:
            failures.append(problem)
        else:
            on_disk += 1
    failures += res["corrupt"]
    if res["hung"]:
        failures.append("clients still busy %d s after the deadline: %s" % (grace, ", ".join(res["hung"][:10])))

    entries = read_log_files(server.data)
    problems, counts, finished, failed = check_log(entries, res, admin)
    failures += problems[:50]
    if len(problems) > 50:
        failures.append("... and %d more log problems" % (len(problems) - 50))

    unexpected = {k: v for k, v in res["errors"].items()
                  if not (k in ("cut", "timeout") or k.startswith("connect_"))}
    if unexpected:
        failures.append("unexpected client errors: %r" % unexpected)
    if admin.errors:
        failures.append("administrator errors: %r" % admin.errors[:5])

    # Summary.
    log("--- summary (%.0f s of clients, %d s after the deadline) ---" % (ended - start, ended - deadline))
    log("sessions %d, uploads confirmed %d (%s), downloads verified %d (%s), cut uploads %d, cut downloads %d"
        % (res["sessions"], len(res["uploads_ok"]), mib(res["bytes_up"]), len(res["downloads_ok"]),
           mib(res["bytes_down"]), len(res["uploads_cut"]), len(res["downloads_cut"])))
    log("files checked on disk: %d before deletion, %d at the end; deleted %d"
        % (res["verified_on_disk"], on_disk, len(deleted)))
    log("aborts on purpose %d, connections dropped on purpose %d, administrator disconnects %d (%d already gone), "
        "configuration applies %d (%.1f s), log polls %d" % (res["aborts"], res["drops"], admin.disconnects,
                                                             admin.disconnect_misses, admin.applies,
                                                             admin.apply_seconds, admin.polls))
    log("client errors by kind: %s" % (json.dumps(res["errors"], sort_keys=True) or "{}"))
    for k, v in sorted(res["error_samples"].items()):
        log("  %s e.g. %s" % (k, v[0]))
    log("server: fds %d -> %d (peak %d), threads %d -> %d (peak %d), RSS %s -> %s (peak %s, bound +%s)"
        % (before["fds"], after["fds"], peak["fds"], before["threads"], after["threads"], peak["threads"],
           mib(before["rss"]), mib(after["rss"]), mib(peak["rss"]), mib(rss_bound)))
    log("activity log: %d entries; upload %d, upload_failed %d, download %d, download_failed %d, "
        "disconnect_forced %d, config_saved %d, delete %d"
        % (len(entries), counts.get("upload", 0), counts.get("upload_failed", 0), counts.get("download", 0),
           counts.get("download_failed", 0), counts.get("disconnect_forced", 0), counts.get("config_saved", 0),
           counts.get("delete", 0)))
    others = {k: v for k, v in counts.items() if k not in ("upload", "upload_failed", "download", "download_failed",
                                                           "connect", "disconnect", "login", "delete")}
    log("other events: %s" % json.dumps(others, sort_keys=True))
    if failures:
        log("FAILED (%d problems; work folder kept: %s)" % (len(failures), work))
        for f in failures:
            log("  " + f)
        return 1
    log("ok")
    if not os.environ.get("SOAK_KEEP"):
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
