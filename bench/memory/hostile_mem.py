#!/usr/bin/python3
"""Worst-case memory per hostile connection of the real tarnbayd.

Starts `tarnbayd run` (FTP and SFTP on loopback, a generated configuration in
a temporary folder), logs in once to settle the process, then opens N
connections that each do one of the worst things a client can do to the
server's memory, holds them while the server settles, and reports the
server's resident memory per hostile connection: (VmRSS - before) / N and
(VmHWM - before) / N, from /proc/PID/status. Each scenario gets a fresh
server, so that VmHWM is its own.

Scenarios (all SFTP ones use every session channel the server grants):
  idle        logged in with an SFTP channel open, doing nothing (reference)
  reads       --reads READs of 255 KiB of a large file, replies never read
              (the client stops reading its socket and grants a huge
              window)
  overrun     as reads, then 32 MiB of small requests past the window it
              was given (a client that ignores flow control)
  halfsent    one request announced at the largest size, half of it sent
  listing     opens a folder of 20,000 entries --opendirs times per
              channel, reads one batch of each, never closes the handles
  ftp_list    FTP LIST of that folder on a data connection never read

Not a timed test: a measurement to run by hand (bench/README.md).

Usage: bench/memory/hostile_mem.py BINARY [-n N] [-s scenario,...]
"""

import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import logging

import paramiko

USER = "bench"
PASSWORD = "bench-pass-7"
BIG_ENTRIES = 20000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("server exited with status %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, binary, work, files):
        import bcrypt
        hashed = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(4, prefix=b"2a")).decode()
        self.ftp, self.sftp = free_port(), free_port()
        import json
        cfg = {
            "root": files,
            "data_dir": os.path.join(work, "data"),
            "servers": [{"protocol": "ftp", "bind": "127.0.0.1", "port": self.ftp},
                        {"protocol": "sftp", "bind": "127.0.0.1", "port": self.sftp}],
            "users": [{"username": USER, "password_hash": hashed, "home": ".",
                       "permissions": ["read", "write", "delete", "list"]}],
            "security": {"max_connections": 5000, "max_connections_per_ip": 5000,
                         "max_login_failures": 1000, "ban_minutes": 1, "max_upload_mb": 0,
                         "max_unauthenticated_per_ip": 0, "max_connections_per_ip_per_minute": 0},
            "log": {"save": False},
        }
        path = os.path.join(work, "tarnbay.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        os.chmod(path, 0o600)
        self.log = open(os.path.join(work, "server.log"), "ab")
        self.proc = subprocess.Popen([binary, "run", "-config", path, "-log", "text"], stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.ftp, self.proc)
        wait_port(self.sftp, self.proc)

    def rss(self):
        return status_kib(self.proc.pid, "VmRSS")

    def hwm(self):
        return status_kib(self.proc.pid, "VmHWM")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class PausableSocket:
    """A socket whose reads can be stopped, so the server's replies back up
    in TCP as with a client that never reads."""

    def __init__(self, sock):
        self._s = sock
        self.reading = threading.Event()
        self.reading.set()

    def recv(self, n):
        while not self.reading.wait(0.5):
            pass
        return self._s.recv(n)

    def __getattr__(self, name):
        return getattr(self._s, name)


def sftp_frame(ptype, body):
    return struct.pack(">IB", len(body) + 1, ptype) + body


def sstr(b):
    return struct.pack(">I", len(b)) + b


class SftpConn:
    """One SSH connection with as many raw SFTP channels as the server
    grants (up to `want`)."""

    def __init__(self, port, want=8, window=None):
        raw = socket.create_connection(("127.0.0.1", port))
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        self.sock = PausableSocket(raw)
        self.t = paramiko.Transport(self.sock)
        self.t.connect(username=USER, password=PASSWORD)
        self.chans = []
        for _ in range(want):
            try:
                ch = self.t.open_session(window_size=window) if window else self.t.open_session()
                ch.invoke_subsystem("sftp")
            except (paramiko.ChannelException, paramiko.SSHException, EOFError):
                break
            ch.sendall(sftp_frame(1, struct.pack(">I", 3)))
            self._read_frame(ch)
            self.chans.append(ch)

    @staticmethod
    def _read_frame(ch):
        head = b""
        while len(head) < 4:
            head += ch.recv(4 - len(head))
        (n,) = struct.unpack(">I", head)
        body = b""
        while len(body) < n:
            part = ch.recv(n - len(body))
            if not part:
                raise EOFError
            body += part
        return body

    def request(self, ch, ptype, rid, body):
        ch.sendall(sftp_frame(ptype, struct.pack(">I", rid) + body))
        return self._read_frame(ch)

    def open(self, ch, path, rid=1):
        r = self.request(ch, 3, rid, sstr(path.encode()) + struct.pack(">II", 1, 0))
        assert r[0] == 102, r[:20]
        return r[9:9 + struct.unpack(">I", r[5:9])[0]]

    def opendir(self, ch, path, rid):
        r = self.request(ch, 11, rid, sstr(path.encode()))
        if r[0] != 102:
            return None
        return r[9:9 + struct.unpack(">I", r[5:9])[0]]

    def close(self):
        try:
            self.t.close()
        except Exception:
            pass


def send_reads(conn, ch, handle, reads, overrun=0):
    """Sends `reads` READs of 255 KiB (as far as the window lets them go),
    then, for `overrun` bytes, STATs of a missing name straight into the
    transport, past the window."""
    req = lambda i: sftp_frame(5, struct.pack(">I", 10000 + i) + sstr(handle) +
                               struct.pack(">QI", (i * 261120) % (64 << 20), 261120))
    ch.settimeout(2)
    for first in range(0, reads, 64):
        try:
            ch.sendall(b"".join(req(i) for i in range(first, min(first + 64, reads))))
        except socket.timeout:
            break
    if overrun:
        # Raw channel data past the window: paramiko's own send would wait.
        # (STAT answers are as small as the requests: no amplification.)
        stat = b"".join(sftp_frame(17, struct.pack(">I", 50000 + i) + sstr(b"/no-such-name"))
                        for i in range(1000))
        sent = 0
        while sent < overrun:
            m = paramiko.Message()
            m.add_byte(paramiko.common.cMSG_CHANNEL_DATA)
            m.add_int(ch.remote_chanid)
            m.add_string(stat[:30000])
            try:
                conn.t._send_user_message(m)
            except Exception:
                return
            sent += 30000


def scenario(name, srv, root, n, hold, opendirs, reads):
    conns = []
    threads = []

    def one():
        if name == "ftp_list":
            c = socket.create_connection(("127.0.0.1", srv.ftp))
            f = c.makefile("rwb")
            f.readline()
            for cmd in ("USER " + USER, "PASS " + PASSWORD, "PASV"):
                f.write((cmd + "\r\n").encode())
                f.flush()
                line = f.readline().decode()
            nums = line[line.index("(") + 1:line.index(")")].split(",")
            data = socket.create_connection(("127.0.0.1", int(nums[4]) * 256 + int(nums[5])))
            data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            f.write(b"LIST /big\r\n")
            f.flush()
            conns.append((c, data))
            return
        window = (1 << 31) - 1 if name in ("reads", "overrun") else None
        c = SftpConn(srv.sftp, window=window)
        conns.append(c)
        if name == "idle":
            return
        if name == "halfsent":
            for ch in c.chans:
                ch.sendall(struct.pack(">I", 256 * 1024) + b"\x06" + b"x" * (128 * 1024))
            return
        if name == "listing":
            for ch in c.chans:
                for i in range(opendirs):
                    h = c.opendir(ch, "/big", 100 + i)
                    if h is None:
                        break
                    c.request(ch, 12, 1000 + i, sstr(h))
            return
        handles = [c.open(ch, "/big.bin") for ch in c.chans]
        c.sock.reading.clear()  # from here the server's replies pile up
        for ch, h in zip(c.chans, handles):
            send_reads(c, ch, h, reads, overrun=(32 << 20) if name == "overrun" else 0)

    def guarded():
        try:
            one()
        except Exception as e:  # the server may end a hostile connection midway
            print("  (%s: a connection ended early: %r)" % (name, e), file=sys.stderr)

    for _ in range(n):
        th = threading.Thread(target=guarded, daemon=True)
        th.start()
        threads.append(th)
    for th in threads:
        th.join(120)
    time.sleep(hold)
    chans = sum(len(c.chans) for c in conns if isinstance(c, SftpConn))
    return conns, chans


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("-n", type=int, default=10, help="hostile connections per scenario")
    ap.add_argument("-s", default="idle,reads,overrun,halfsent,listing,ftp_list")
    ap.add_argument("--hold", type=float, default=3.0, help="seconds to let the server settle")
    ap.add_argument("--opendirs", type=int, default=16, help="folder handles per channel (listing)")
    ap.add_argument("--reads", type=int, default=128, help="READs of 255 KiB per channel (reads, overrun)")
    args = ap.parse_args()
    # Refused channels are expected; paramiko would print each.
    logging.getLogger("paramiko").setLevel(logging.CRITICAL)

    tmp = tempfile.mkdtemp(prefix="tb-hostile-")
    files = os.path.join(tmp, "files")
    os.makedirs(os.path.join(files, "big"))
    for i in range(BIG_ENTRIES):
        open(os.path.join(files, "big", "entry-%06d-%s" % (i, "x" * 40)), "w").close()
    with open(os.path.join(files, "big.bin"), "wb") as f:
        f.truncate(64 << 20)
    print("scenario    conns  chans  base MiB  rss/conn KiB  hwm/conn KiB  alive")
    try:
        for name in args.s.split(","):
            work = tempfile.mkdtemp(dir=tmp)
            srv = Server(args.binary, work, files)
            try:
                warm = SftpConn(srv.sftp, want=1)
                warm.close()
                time.sleep(1)
                base = srv.rss()
                conns, chans = scenario(name, srv, files, args.n, args.hold, args.opendirs, args.reads)
                rss, hwm = srv.rss(), srv.hwm()
                # Whether the server kept each connection: a paused client
                # learns of a disconnect only once it reads again.
                for c in conns:
                    if isinstance(c, SftpConn):
                        c.sock.reading.set()
                time.sleep(2)
                alive = sum(1 for c in conns if isinstance(c, tuple) or c.t.is_active())
                print("%-10s %6d %6d %9.1f %13d %13d %6d" % (name, args.n, chans, base / 1024.0,
                      (rss - base) // args.n, (hwm - base) // args.n, alive), flush=True)
                for c in conns:
                    if isinstance(c, tuple):
                        for s in c:
                            s.close()
                    else:
                        c.sock.reading.set()
                        c.close()
            finally:
                srv.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
