"""Soak clients: one thread per client, many threads per worker process.

Each client speaks one protocol (FTP, explicit FTPS or SFTP) and loops until
the deadline: log in, run a few operations (upload a new file with a unique
name, download one of its earlier files once, delete an old file after
checking it on disk), then log out or drop the connection. Some transfers are
cut on purpose (ABOR, closing the data connection or the whole connection).

Every outcome is recorded so that the driver can hold the server to it:
  uploads_ok     name -> (size, sha256): the server confirmed the upload
  uploads_cut    names whose upload did not get a confirmation
  downloads_ok   names downloaded completely with the right hash
  downloads_cut  names whose download was cut
  deleted        names deleted after their on-disk copy was checked
"""

import ftplib
import hashlib
import os
import random
import socket
import ssl
import struct
import threading
import time

import paramiko
from paramiko.sftp import CMD_CLOSE

CHUNK = 64 * 1024
MIN_SIZE = 1024
MAX_SIZE = 32 * 1024 * 1024
KEEP_FILES = 4          # files a client keeps before it deletes the oldest
TIMEOUT = 120           # seconds, every socket operation

ERRORS_EXPECTED = ("cut", "refused")  # caused by administrator disconnects and the restart


class Corrupt(Exception):
    """A download did not match, or a file on disk does not hold what was confirmed."""


class Pool:
    """Random bytes that file contents are cut from (one per process)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.data = memoryview(os.urandom(MAX_SIZE))

    def content(self, rng, header, size):
        # The header makes every file unique; the rest is a random window.
        body = size - len(header)
        off = rng.randrange(0, len(self.data) - body + 1)
        return header, self.data[off:off + body]


def pick_size(rng):
    # Log-uniform between 1 KiB and 32 MiB: mostly small files, a few large.
    lo, hi = MIN_SIZE.bit_length() - 1, MAX_SIZE.bit_length() - 1
    return min(MAX_SIZE, max(MIN_SIZE, int(2 ** rng.uniform(lo, hi))))


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.uploads_ok = {}
        self.uploads_cut = set()
        self.downloads_ok = set()
        self.downloads_cut = set()
        self.deleted = set()
        self.verified_on_disk = 0
        self.errors = {}
        self.error_samples = {}
        self.bytes_up = 0
        self.bytes_down = 0
        self.sessions = 0
        self.aborts = 0
        self.drops = 0
        self.corrupt = []

    def error(self, kind, detail):
        detail = time.strftime("%H:%M:%S ") + detail
        with self.lock:
            self.errors[kind] = self.errors.get(kind, 0) + 1
            samples = self.error_samples.setdefault(kind, [])
            if len(samples) < 5:
                samples.append(detail[:300])

    def as_dict(self):
        return {
            "uploads_ok": {k: list(v) for k, v in self.uploads_ok.items()},
            "uploads_cut": sorted(self.uploads_cut),
            "downloads_ok": sorted(self.downloads_ok),
            "downloads_cut": sorted(self.downloads_cut),
            "deleted": sorted(self.deleted),
            "verified_on_disk": self.verified_on_disk,
            "errors": self.errors,
            "error_samples": self.error_samples,
            "bytes_up": self.bytes_up,
            "bytes_down": self.bytes_down,
            "sessions": self.sessions,
            "aborts": self.aborts,
            "drops": self.drops,
            "corrupt": self.corrupt,
        }


class Cut(Exception):
    """The connection ended under the client (administrator, restart, time-out)."""


class Refused(Exception):
    """A reply that refuses an operation: recorded with its text."""


# --- FTP and FTPS -------------------------------------------------------------

class FtpConn:
    def __init__(self, host, port, user, password, tls):
        self.tls = tls
        self.dead = False
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.ftp = ftplib.FTP_TLS(context=ctx, timeout=TIMEOUT)
        else:
            self.ftp = ftplib.FTP(timeout=TIMEOUT)
        self.ftp.connect(host, port)
        if tls:
            self.ftp.auth()
        self.ftp.login(user, password)
        if tls:
            self.ftp.prot_p()
        self.ftp.voidcmd("TYPE I")

    def upload(self, name, header, body, abort_at, mode="abor"):
        """Sends the file; abort_at (bytes) cuts it there (ABOR, or the
        connection dropped). True when the server confirmed it."""
        conn = self.ftp.transfercmd("STOR " + name)
        sent = 0
        try:
            conn.sendall(header)
            sent = len(header)
            view = body
            while len(view):
                if abort_at is not None and sent >= abort_at:
                    break
                n = min(CHUNK, len(view))
                conn.sendall(view[:n])
                view = view[n:]
                sent += n
        except (OSError, ssl.SSLError):
            conn.close()
            raise
        if abort_at is not None and sent >= abort_at and sent < len(header) + len(body):
            if mode == "drop":
                conn.close()
                self.drop()
            else:
                self._abort(conn)
            return False
        if self.tls:
            try:
                conn.unwrap()
            except (OSError, ssl.SSLError):
                pass
        conn.close()
        self.ftp.voidresp()
        return True

    def download(self, name, abort_at, mode="abor"):
        """Returns (sha256 hex, bytes) or None when cut on purpose."""
        conn = self.ftp.transfercmd("RETR " + name)
        h = hashlib.sha256()
        got = 0
        try:
            while True:
                if abort_at is not None and got >= abort_at:
                    if mode == "drop":
                        conn.close()
                        self.drop()
                    else:
                        self._abort(conn)
                    return None
                data = conn.recv(CHUNK)
                if not data:
                    break
                h.update(data)
                got += len(data)
            if self.tls:
                try:
                    conn.unwrap()
                except (OSError, ssl.SSLError):
                    pass
        finally:
            conn.close()
        self.ftp.voidresp()
        return h.hexdigest(), got

    def _abort(self, conn):
        # ABOR on the control connection, then the data connection closed;
        # the transfer's own reply (if it came first) and ABOR's reply follow.
        self.ftp.putcmd("ABOR")
        conn.close()
        first = self._reply()
        if not first.startswith("225"):
            second = self._reply()
            if not second.startswith("2"):
                raise Refused("abor: " + second)

    def _reply(self):
        try:
            return self.ftp.getresp()
        except ftplib.error_temp as e:  # 426 is a normal answer to ABOR
            return str(e)
        except ftplib.error_perm as e:
            return str(e)

    def delete(self, name):
        self.ftp.delete(name)

    def quit(self):
        try:
            self.ftp.quit()
        except Exception:
            self.drop()

    def drop(self):
        self.dead = True
        try:
            self.ftp.sock.shutdown(socket.SHUT_RDWR)
        except Exception:
            pass
        self.ftp.close()


# --- SFTP ----------------------------------------------------------------------

def strict_close(f):
    """Closes an SFTP file and raises unless the server answered the close.

    paramiko's own close treats a connection that ended before the answer as
    success, which would count a transfer the server never finished."""
    f.flush()
    if f.pipelined:
        f.sftp._finish_responses(f)
    f._closed = True
    f.sftp._request(CMD_CLOSE, f.handle)


class SftpConn:
    def __init__(self, host, port, user, password):
        self.dead = False
        sock = socket.create_connection((host, port), timeout=TIMEOUT)
        self.transport = paramiko.Transport(sock)
        self.transport.banner_timeout = TIMEOUT
        self.transport.auth_timeout = TIMEOUT
        self.transport.connect(username=user, password=password)
        self.sftp = paramiko.SFTPClient.from_transport(self.transport)
        self.sftp.get_channel().settimeout(TIMEOUT)

    def upload(self, name, header, body, abort_at, mode="drop"):
        """mode "close" closes the file early (the server sees a short
        file), "drop" drops the connection mid-file."""
        f = self.sftp.open(name, "wb")
        f.set_pipelined(True)
        sent = 0
        f.write(bytes(header))
        sent = len(header)
        view = body
        while len(view):
            if abort_at is not None and sent >= abort_at:
                if mode == "drop":
                    self.drop()
                else:
                    strict_close(f)
                return False
            n = min(CHUNK, len(view))
            f.write(bytes(view[:n]))
            view = view[n:]
            sent += n
        strict_close(f)
        return True

    def download(self, name, abort_at, mode="drop"):
        h = hashlib.sha256()
        got = 0
        # No prefetch: paramiko's prefetch reads some ranges twice, and the
        # server rightly counts every byte it reads into the transfer.
        f = self.sftp.open(name, "rb")
        while True:
            if abort_at is not None and got >= abort_at:
                if mode == "drop":
                    self.drop()
                else:
                    strict_close(f)
                return None
            data = f.read(CHUNK)
            if not data:
                break
            h.update(data)
            got += len(data)
        strict_close(f)
        return h.hexdigest(), got

    def delete(self, name):
        self.sftp.remove(name)

    def quit(self):
        try:
            self.sftp.close()
        finally:
            self.transport.close()

    def drop(self):
        self.dead = True
        try:
            self.transport.sock.shutdown(socket.SHUT_RDWR)
        except Exception:
            pass
        self.transport.close()


# --- One client -----------------------------------------------------------------

def classify(exc):
    if isinstance(exc, Corrupt):
        return "corrupt"
    if isinstance(exc, Refused):
        return "refused"
    if isinstance(exc, ftplib.error_perm):
        return "ftp_5xx"
    if isinstance(exc, ftplib.error_temp):
        return "ftp_4xx"
    if isinstance(exc, (ftplib.error_reply, ftplib.error_proto)):
        return "ftp_protocol"
    if isinstance(exc, IOError) and "SFTP" in type(exc).__name__:
        return "sftp_status"
    if isinstance(exc, paramiko.SFTPError):
        return "sftp_protocol"
    if isinstance(exc, ConnectionRefusedError):
        return "connect_refused"
    if isinstance(exc, (socket.timeout, TimeoutError)):
        return "timeout"
    if isinstance(exc, (EOFError, ConnectionError, ssl.SSLError, paramiko.SSHException, OSError)):
        return "cut"
    return "other:" + type(exc).__name__


class Client(threading.Thread):
    def __init__(self, cid, proto, opts, pool, stats, deadline):
        super().__init__(daemon=True, name="client-%d" % cid)
        self.cid = cid
        self.proto = proto
        self.opts = opts
        self.pool = pool
        self.stats = stats
        self.deadline = deadline
        self.rng = random.Random(opts["seed"] * 100003 + cid)
        self.seq = 0
        self.kept = []          # names confirmed and still on the server, oldest first
        self.to_download = []   # confirmed names not downloaded yet
        self.delete_tried = set()

    def connect(self):
        o = self.opts
        if self.proto == "sftp":
            return SftpConn(o["host"], o["ports"]["sftp"], o["user"], o["password"])
        return FtpConn(o["host"], o["ports"][self.proto], o["user"], o["password"], self.proto == "ftps")

    def run(self):
        while time.time() < self.deadline:
            try:
                conn = self.connect()
            except Exception as e:  # the server may be restarting
                self.stats.error("connect_" + classify(e).replace("connect_", ""), "%s %s: %r" % (self.proto, self.cid, e))
                time.sleep(self.rng.uniform(0.5, 2.0))
                continue
            with self.stats.lock:
                self.stats.sessions += 1
            try:
                self.session(conn)
            except Exception as e:
                kind = classify(e)
                self.stats.error(kind, "%s %s: %r" % (self.proto, self.cid, e))
                conn.drop()
                if kind == "corrupt":
                    return

    def session(self, conn):
        ops = self.rng.randint(2, 10)
        for _ in range(ops):
            if time.time() >= self.deadline or conn.dead:
                break
            r = self.rng.random()
            if self.to_download and r < 0.35:
                self.download(conn)
            elif len(self.kept) > KEEP_FILES and r < 0.5:
                self.delete_oldest(conn)
            else:
                self.upload(conn)
        if conn.dead:
            return
        if self.rng.random() < 0.1:
            with self.stats.lock:
                self.stats.drops += 1
            conn.drop()
        else:
            conn.quit()

    def abort_point(self, size):
        """(where, how) a transfer is cut on purpose, or (None, None)."""
        if self.rng.random() < self.opts["abort_rate"]:
            with self.stats.lock:
                self.stats.aborts += 1
            how = self.rng.choice(["drop", "close"] if self.proto == "sftp" else ["abor", "abor", "drop"])
            return self.rng.randrange(0, size), how
        return None, None

    def upload(self, conn):
        self.seq += 1
        size = pick_size(self.rng)
        name = "c%03d-%05d-%d.bin" % (self.cid, self.seq, size)
        header = struct.pack(">HI", self.cid, self.seq) + os.urandom(10)
        header, body = self.pool.content(self.rng, header, size)
        h = hashlib.sha256()
        h.update(header)
        h.update(body)
        digest = h.hexdigest()
        abort_at, how = self.abort_point(size)
        with self.stats.lock:
            self.stats.uploads_cut.add(name)  # until confirmed
        ok = conn.upload(name, header, body, abort_at, how)
        if not ok:
            return
        with self.stats.lock:
            self.stats.uploads_cut.discard(name)
            self.stats.uploads_ok[name] = (size, digest)
            self.stats.bytes_up += size
        self.kept.append(name)
        self.to_download.append(name)

    def download(self, conn):
        name = self.to_download.pop(self.rng.randrange(len(self.to_download)))
        size, digest = self.stats.uploads_ok[name]
        abort_at, how = self.abort_point(size)
        with self.stats.lock:
            self.stats.downloads_cut.add(name)
        got = conn.download(name, abort_at, how)
        if got is None:
            return
        if got != (digest, size):
            with self.stats.lock:
                self.stats.corrupt.append("download %s: got %s (%d bytes), want %s (%d bytes)"
                                          % (name, got[0], got[1], digest, size))
            raise Corrupt(name)
        with self.stats.lock:
            self.stats.downloads_cut.discard(name)
            self.stats.downloads_ok.add(name)
            self.stats.bytes_down += size

    def delete_oldest(self, conn):
        name = self.kept[0]
        if name in self.to_download:
            self.to_download.remove(name)
        size, digest = self.stats.uploads_ok[name]
        path = os.path.join(self.opts["home"], name)
        if name in self.delete_tried and not os.path.exists(path):
            # An earlier DELE was cut after the server had done it.
            self.kept.pop(0)
            with self.stats.lock:
                self.stats.deleted.add(name)
            return
        problem = check_on_disk(path, size, digest)
        if problem:
            with self.stats.lock:
                self.stats.corrupt.append("before delete: " + problem)
            raise Corrupt(name)
        with self.stats.lock:
            self.stats.verified_on_disk += 1
        self.delete_tried.add(name)
        conn.delete(name)
        self.kept.pop(0)
        with self.stats.lock:
            self.stats.deleted.add(name)


def check_on_disk(path, size, digest):
    """None when the file holds exactly what was confirmed, else what is wrong."""
    try:
        h = hashlib.sha256()
        n = 0
        with open(path, "rb") as f:
            while True:
                b = f.read(1 << 20)
                if not b:
                    break
                h.update(b)
                n += len(b)
    except FileNotFoundError:
        return "%s: lost (no such file)" % path
    except OSError as e:
        return "%s: unreadable: %s" % (path, e)
    if n != size or h.hexdigest() != digest:
        return "%s: corrupt (%d bytes, sha256 %s; want %d bytes, %s)" % (path, n, h.hexdigest(), size, digest)
    return None
