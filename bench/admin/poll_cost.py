#!/usr/bin/python3
"""CPU cost of the administration page's polling on a running tarnbayd.

Starts `tarnbayd run` on free loopback ports with a configuration of its own,
signs in as N browsers and polls like the page does: every 1.5 s each browser
asks, together (over three kept-alive connections), for GET /api/status,
GET /api/logs?after=<newest id> and GET /api/blocked; with --dashboard also
GET /api/dashboard every 2 s. The server's CPU time (utime + stime from
/proc/<pid>/stat) is read after sign-in and at the end, so the bcrypt of the
sign-ins is not counted.

Usage: poll_cost.py BINARY [--browsers 10] [--seconds 60] [--dashboard]
"""

import argparse
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "poll-cost-password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def request(conn, method, path, cookie, body=None):
    headers = {"Cookie": cookie} if cookie else {}
    if body is not None:
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=body, headers=headers)


def answer(conn):
    r = conn.getresponse()
    data = r.read()
    if r.status != 200:
        raise RuntimeError(f"status {r.status}: {data[:200]!r}")
    return r, data


class Browser:
    def __init__(self, port):
        self.conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=10) for _ in range(3)]
        c = self.conns[0]
        request(c, "POST", "/api/login", None, json.dumps({"password": PASSWORD}))
        r, _ = answer(c)
        self.cookie = r.getheader("Set-Cookie").split(";")[0]
        self.last = 0
        self.requests = 0

    def poll(self):
        paths = ["/api/status", f"/api/logs?after={self.last}", "/api/blocked"]
        for c, p in zip(self.conns, paths):
            request(c, "GET", p, self.cookie)
        got = [answer(c)[1] for c in self.conns]
        entries = json.loads(got[1])["entries"]
        if entries:
            self.last = entries[-1]["id"]
        self.requests += 3

    def dashboard(self):
        request(self.conns[0], "GET", "/api/dashboard", self.cookie)
        answer(self.conns[0])
        self.requests += 1


def run_browser(b, until, dashboard, errors):
    try:
        next_poll = next_dash = time.monotonic()
        while True:
            now = time.monotonic()
            if now >= until:
                return
            if now >= next_poll:
                b.poll()
                next_poll += 1.5
            if dashboard and now >= next_dash:
                b.dashboard()
                next_dash += 2.0
            time.sleep(max(0.0, min(next_poll, next_dash if dashboard else next_poll, until) - time.monotonic()))
    except Exception as e:  # reported by the main thread
        errors.append(repr(e))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--browsers", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--dashboard", action="store_true")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as d:
        os.mkdir(os.path.join(d, "share"))
        pw_hash = subprocess.run([args.binary, "hash"], input=PASSWORD + "\n", capture_output=True, text=True,
                                 check=True).stdout.strip().split()[-1]
        admin_port = free_port()
        cfg = {
            "root": "share",
            "servers": [{"protocol": "ftp", "bind": "127.0.0.1", "port": free_port()}],
            "users": [{"username": "ann", "password_hash": pw_hash, "home": ".",
                       "permissions": ["read", "list"]}],
            "admin": {"bind": "127.0.0.1", "port": admin_port, "password_hash": pw_hash},
        }
        with open(os.path.join(d, "tarnbay.json"), "w") as f:
            json.dump(cfg, f)
        proc = subprocess.Popen([args.binary, "run", "-config", "tarnbay.json"], cwd=d, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", admin_port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or proc.poll() is not None:
                        sys.exit("tarnbayd did not start")
                    time.sleep(0.1)
            browsers = [Browser(admin_port) for _ in range(args.browsers)]
            for b in browsers:  # the page's first poll fetches the newest entries
                b.poll()
            start_cpu, start = cpu_seconds(proc.pid), time.monotonic()
            for b in browsers:
                b.requests = 0
            errors = []
            until = start + args.seconds
            threads = [threading.Thread(target=run_browser, args=(b, until, args.dashboard, errors)) for b in browsers]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            time.sleep(max(0.0, until - time.monotonic()))  # with no browsers: the idle baseline
            cpu, wall = cpu_seconds(proc.pid) - start_cpu, time.monotonic() - start
            n = sum(b.requests for b in browsers)
            if errors:
                sys.exit("errors: " + "; ".join(errors[:5]))
            print(f"browsers {args.browsers}, dashboard {'on' if args.dashboard else 'off'}, {wall:.1f} s, "
                  f"{n} requests ({n / wall:.1f}/s)")
            print(f"server CPU {cpu * 1000:.0f} ms = {100 * cpu / wall:.3f}% of one core, "
                  f"{1e6 * cpu / max(n, 1):.0f} us per request")
        finally:
            proc.terminate()
            proc.wait(10)


if __name__ == "__main__":
    main()
