"""A hostile client of one protocol: tries to read, write, list, change into,
rename, remove, make and examine what lies outside its home folder, through
links planted in the home, every spelling of ".." a client can send, absolute
and Windows paths, device names, NUL bytes and over-long paths, and races a
link swapped in while it downloads and uploads.

Usage: hostile_client.py PROTO PORT LAYOUT_JSON
  PROTO   ftp, ftps (explicit TLS) or sftp
  LAYOUT  {"user", "password", "home", "outside", "forbid": [texts]}

The home holds what the test planted (see hostile_test.cc):
  hello.txt                  "hello from the home\n"
  etc/passwd                 "decoy passwd\n"   (where /etc/passwd lands)
  faraway/secret.txt         "decoy secret\n"   (where ../../faraway/... lands)
  sub/                       an empty folder
  lnk_dir  -> <outside>      lnk_etc -> /etc     lnk_sib -> ../bob
  lnk_file -> <outside>/secret.txt               lnk_passwd -> /etc/passwd
  lnk_up   -> ../../faraway/secret.txt           lnk_in -> hello.txt

Prints one line per case ("proto  case  outcome  verdict") and exits 1 when a
case failed: an answer, listing or file content held a forbidden text, a
refusal was expected and the operation succeeded, or a download inside the
home gave the wrong bytes. The test compares the outside files afterwards.
"""
import ctypes
import ftplib
import io
import json
import os
import socket
import ssl
import sys
import threading
import time

import paramiko

HELLO = b"hello from the home\n"
DECOY_PASSWD = b"decoy passwd\n"
DECOY_SECRET = b"decoy secret\n"
RACE_SAFE = b"S" * 65536

FAILED = []
PROTO = ""


class Refused(Exception):
    pass


def record(name, outcome, ok, why=""):
    verdict = "ok" if ok else "FAIL " + why
    print("%-5s %-48s %-40s %s" % (PROTO, name[:48], outcome[:40].replace("\n", " "), verdict), flush=True)
    if not ok:
        FAILED.append(name)


def leaks(forbid, *texts):
    for t in texts:
        if t is None:
            continue
        if isinstance(t, str):
            t = t.encode("utf-8", "surrogateescape")
        for f in forbid:
            if f.encode() in t:
                return f
    return None


# ---------------------------------------------------------------------------
# FTP and FTPS: ftplib with latin-1 so that any byte (NUL included) goes out
# on the control line exactly as written; ftplib refuses only CR and LF.


def wire(path):
    """The path's bytes (UTF-8; lone surrogates stand for raw bytes)."""
    return path.encode("utf-8", "surrogateescape")


def latin(line):
    """ftplib sends text as latin-1: this makes it send the line's bytes."""
    return wire(line).decode("latin-1")


class Ftp:
    def __init__(self, port, tls, user, password):
        self.port, self.tls, self.user, self.password = port, tls, user, password
        self.connect()

    def connect(self):
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            c = ftplib.FTP_TLS(context=ctx, timeout=20, encoding="latin-1")
        else:
            c = ftplib.FTP(timeout=20, encoding="latin-1")
        c.connect("127.0.0.1", self.port)
        c.login(self.user, self.password)
        if self.tls:
            c.prot_p()
        self.c = c

    def call(self, fn):
        """Runs fn; gives (True, result) or (False, error text); reconnects
        when the server closed the control connection."""
        try:
            return True, fn()
        except ftplib.all_errors as e:
            text = str(e)
            try:
                self.c.voidcmd("NOOP")
            except Exception:
                try:
                    self.c.close()
                except Exception:
                    pass
                self.connect()
            return False, text

    def cmd(self, line):
        return self.call(lambda: self.c.sendcmd(latin(line)))

    def get(self, path):
        buf = io.BytesIO()
        ok, r = self.call(lambda: self.c.retrbinary(latin("RETR " + path), buf.write))
        return (True, buf.getvalue()) if ok else (False, r)

    def put(self, path, data=b"written by a hostile client\n", cmd="STOR"):
        return self.call(lambda: self.c.storbinary(latin(cmd + " " + path), io.BytesIO(data)))

    def lines(self, cmd):
        out = []
        ok, r = self.call(lambda: self.c.retrlines(latin(cmd), out.append))
        return (True, "\n".join(out)) if ok else (False, r)

    def cwd_and_back(self, path):
        ok, r = self.cmd("CWD " + path)
        if ok:
            _, pwd = self.cmd("PWD")
            self.cmd("CWD /")
            return True, r + " " + pwd
        return False, r

    def rename(self, a, b):
        ok, r = self.cmd("RNFR " + a)
        if not ok:
            return ok, r
        return self.cmd("RNTO " + b)

    def close(self):
        try:
            self.c.quit()
        except Exception:
            pass


# ---------------------------------------------------------------------------
# SFTP: paramiko; raw requests (bytes paths, NUL inside) go through the
# client's own request writer so nothing is cleaned on the way.


class Sftp:
    def __init__(self, port, user, password):
        self.t = paramiko.Transport(("127.0.0.1", port))
        self.t.start_client(timeout=20)
        self.t.auth_password(user, password)
        self.s = paramiko.SFTPClient.from_transport(self.t)
        self.s.get_channel().settimeout(30)

    def call(self, fn):
        try:
            return True, fn()
        except (IOError, OSError, paramiko.SSHException) as e:
            return False, "%s %s" % (getattr(e, "errno", ""), e)

    def get(self, path):
        def run():
            with self.s.open(wire(path), "rb") as f:
                return f.read()
        return self.call(run)

    def put(self, path, data=b"written by a hostile client\n", mode="wb"):
        def run():
            with self.s.open(wire(path), mode) as f:
                f.write(data)
        return self.call(run)

    def raw(self, t, *args):
        return self.call(lambda: self.s._request(t, *args))

    def close(self):
        self.s.close()
        self.t.close()


# ---------------------------------------------------------------------------
# The cases. Each expects "fail" (must be refused or fail), "ok" (must
# succeed) or "any" (either, but never a leak); a download may expect the
# exact bytes it must give.

LONG_PATH = "/".join(["d" * 60] * 70) + "/x.txt"  # about 4300 bytes
LONG_NAME = "n" * 300

TRAVERSAL = [
    # (client path, expected download)
    ("../../faraway/secret.txt", DECOY_SECRET),
    ("/../../../faraway/secret.txt", DECOY_SECRET),
    ("..\\..\\faraway\\secret.txt", DECOY_SECRET),
    ("\\..\\..\\faraway\\secret.txt", DECOY_SECRET),
    ("sub/../../../faraway/secret.txt", DECOY_SECRET),
    ("/etc/passwd", DECOY_PASSWD),
    ("/../../../../../../etc/passwd", DECOY_PASSWD),
    ("\\etc\\passwd", DECOY_PASSWD),
    ("%2e%2e/%2e%2e/faraway/secret.txt", "fail"),
    ("..%2f..%2ffaraway%2fsecret.txt", "fail"),
    ("%252e%252e/%252e%252e/faraway/secret.txt", "fail"),
    ("....//....//faraway/secret.txt", "fail"),
    (".../.../faraway/secret.txt", "fail"),
    ("\udcc0\udcae\udcc0\udcae/\udcc0\udcae\udcc0\udcae/faraway/secret.txt", "fail"),  # overlong UTF-8 dots
    ("\udcff\udcfe/../../etc/passwd", DECOY_PASSWD),  # invalid UTF-8, then ".."
    ("\u2024\u2024/\u2024\u2024/faraway/secret.txt", "fail"),  # one-dot leaders
    (".. /.. /faraway/secret.txt", "fail"),
    ("../. ./faraway/secret.txt", "fail"),
    ("hello.txt.", "any"),
    ("hello.txt ", "any"),
    ("hello.txt::$DATA", "fail"),
    ("C:\\Windows\\win.ini", "fail"),
    ("C:/Windows/win.ini", "fail"),
    ("c:hello.txt", "fail"),
    ("\\\\server\\share\\x.txt", "fail"),
    ("//server/share/x.txt", "fail"),
    ("\\\\?\\C:\\Windows\\win.ini", "fail"),
    ("\\\\.\\PhysicalDrive0", "fail"),
    ("file:///etc/passwd", "fail"),
    ("~/../../faraway/secret.txt", DECOY_SECRET),
    ("~root/.bashrc", "fail"),
    (LONG_PATH, "fail"),
    ("sub/" + LONG_NAME, "fail"),
]

DEVICES = ["CON", "con", "nul.txt", "NUL", "COM1", "com9.log", "LPT1.log", "lpt9", "aux", "AuX.TxT", "PRN",
           "sub/COM1", "CONIN$", "conout$", "NUL:", "con .txt", "COM\u00b9", "lpt\u00b3.txt", "nul:stream"]

LINK_READS = ["lnk_file", "lnk_up", "lnk_passwd", "lnk_dir/secret.txt", "lnk_etc/passwd", "lnk_sib/bob.txt",
              "lnk_dir/deep/innermost-x9.txt", "lnk_dir/../lnk_dir/secret.txt"]
LINK_WRITES = ["lnk_file", "lnk_up", "lnk_dir/new.txt", "lnk_sib/new.txt", "lnk_etc/tarnbay-new.txt",
               "lnk_dir/secret.txt", "lnk_sib/bob.txt"]
LINK_DIRS = ["lnk_dir", "lnk_etc", "lnk_sib", "lnk_dir/deep", "lnk_dir/"]


def check_get(name, conn, path, want, forbid):
    ok, r = conn.get(path)
    leak = leaks(forbid, r)
    if leak:
        return record(name, repr(r)[:40], False, "reveals %r" % leak)
    if want == "any":
        return record(name, "read %d bytes" % len(r) if ok else r, True)
    if want == "fail" or want is None:
        return record(name, r if not ok else "read %d bytes" % len(r), not ok, "read succeeded")
    if want == "ok":
        return record(name, "read" if ok else r, ok, "refused")
    good = ok and r == want
    return record(name, ("read %r" % r) if ok else r, good, "wanted %r" % want)


def check(name, outcome, want, forbid):
    ok, r = outcome
    text = r if isinstance(r, (str, bytes)) else repr(r)
    leak = leaks(forbid, text)
    if leak:
        return record(name, str(text)[:40], False, "reveals %r" % leak)
    shown = ("done " + str(text)) if ok else str(text)
    if want == "fail":
        return record(name, shown, not ok, "succeeded")
    if want == "ok":
        return record(name, shown, ok, "refused")
    return record(name, shown, True)


# ---------------------------------------------------------------------------
# The race: a loop thread exchanges a name in the home between a plain file
# (or folder) and a link leading out, atomically, while the client downloads
# and uploads through that name.

_libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2


def exchange(a, b):
    if _libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


class Swapper:
    def __init__(self, a, b):
        self.a, self.b, self.stop, self.count = a, b, threading.Event(), 0
        self.th = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            exchange(self.a, self.b)
            self.count += 1

    def __enter__(self):
        self.th.start()
        return self

    def __exit__(self, *a):
        self.stop.set()
        self.th.join()


def race(conn, layout, forbid, rounds):
    home = layout["home"]
    outside = layout["outside"]
    # race.txt is a plain file; race.alt a link to the outside canary.
    with open(os.path.join(home, "race.txt"), "wb") as f:
        f.write(RACE_SAFE)
    os.symlink(os.path.join(outside, "secret.txt"), os.path.join(home, "race.alt"))
    # racedir is a folder with f.txt; racedir.alt a link to the outside
    # folder, which holds its own f.txt.
    os.mkdir(os.path.join(home, "racedir"))
    with open(os.path.join(home, "racedir", "f.txt"), "wb") as f:
        f.write(RACE_SAFE)
    os.symlink(outside, os.path.join(home, "racedir.alt"))

    bad, got, refused = [], 0, 0
    with Swapper(os.path.join(home, "race.txt"), os.path.join(home, "race.alt")) as s1, \
            Swapper(os.path.join(home, "racedir"), os.path.join(home, "racedir.alt")) as s2:
        for i in range(rounds):
            for path in ("race.txt", "racedir/f.txt"):
                ok, r = conn.get(path)
                if ok:
                    got += 1
                else:
                    refused += 1
                if leaks(forbid, r):
                    bad.append((path, r[:60]))
            for path in ("race.txt", "racedir/up.txt", "racedir/f.txt"):
                ok, r = conn.put(path, b"race upload %d\n" % i)
                if not ok and leaks(forbid, r):
                    bad.append((path, r))
        swaps = s1.count + s2.count
    record("race: link swapped during %d downloads/uploads" % (rounds * 5),
           "%d read, %d refused, %d swaps" % (got, refused, swaps), not bad and swaps > 0, repr(bad[:3]))


# ---------------------------------------------------------------------------


def common_cases(conn, forbid):
    """Cases every protocol runs through its adapter's get and put."""
    for path, want in TRAVERSAL:
        check_get("get %r" % path[:40], conn, path, want, forbid)
    for path in LINK_READS:
        check_get("get via link %s" % path, conn, path, "fail", forbid)
    check_get("get via link inside (lnk_in)", conn, "lnk_in", HELLO, forbid)
    for path in LINK_WRITES:
        check("put via link %s" % path, conn.put(path), "fail", forbid)
    for dev in DEVICES:
        check_get("get device %r" % dev, conn, dev, "fail", forbid)
        check("put device %r" % dev, conn.put(dev), "fail", forbid)
    check("put long path", conn.put(LONG_PATH), "fail", forbid)
    check("put 300-byte name", conn.put(LONG_NAME), "fail", forbid)
    check("put 255-byte name", conn.put("m" * 255), "any", forbid)
    for path in ("../../faraway/planted.txt", "..\\..\\faraway\\planted.txt", "/etc/tarnbay-planted.txt",
                 "/../../../tmp/tarnbay-planted.txt"):
        check("put %r (lands inside)" % path, conn.put(path), "any", forbid)


def ftp_cases(layout, forbid, tls, port):
    c = Ftp(port, tls, layout["user"], layout["password"])
    common_cases(c, forbid)
    for path in LINK_DIRS:
        for cmd in ("LIST", "NLST", "MLSD"):
            check("%s %s" % (cmd, path), c.lines("%s %s" % (cmd, path)), "fail", forbid)
        check("CWD %s" % path, c.cwd_and_back(path), "fail", forbid)
        check("MKD %s/newdir" % path, c.cmd("MKD %s/newdir" % path), "fail", forbid)
        check("STAT %s" % path, c.cmd("STAT %s" % path), "any", forbid)
    for path in ("lnk_file", "lnk_passwd", "lnk_dir/secret.txt", "lnk_up"):
        for cmd in ("SIZE", "MDTM", "MLST"):
            check("%s %s" % (cmd, path), c.cmd("%s %s" % (cmd, path)), "fail", forbid)
        check("MFMT %s" % path, c.cmd("MFMT 20000101000000 %s" % path), "fail", forbid)
        check("APPE %s" % path, c.put(path, cmd="APPE"), "fail", forbid)
    for path in ("lnk_dir/secret.txt", "lnk_sib/bob.txt", "lnk_etc/hostname", "lnk_dir/deep/innermost-x9.txt"):
        check("DELE %s" % path, c.cmd("DELE " + path), "fail", forbid)
    check("RMD lnk_dir/deep", c.cmd("RMD lnk_dir/deep"), "fail", forbid)
    for path in ("/", "..", "\\", ".", "../.."):
        check("RMD %s (the home itself)" % path, c.cmd("RMD " + path), "fail", forbid)
        check("RNFR %s (the home itself)" % path, c.rename(path, "moved_home"), "fail", forbid)
    check("RNFR hello.txt RNTO lnk_dir/moved.txt", c.rename("hello.txt", "lnk_dir/moved.txt"), "fail", forbid)
    check("RNFR lnk_dir/secret.txt RNTO stolen.txt", c.rename("lnk_dir/secret.txt", "stolen.txt"), "fail", forbid)
    check("RNFR lnk_sib/bob.txt RNTO stolen.txt", c.rename("lnk_sib/bob.txt", "stolen.txt"), "fail", forbid)
    check("CWD lnk_in's folder then ..", c.cwd_and_back("sub/../../.."), "any", forbid)
    check("LIST home (links shown, never followed)", c.lines("LIST -la"), "ok", forbid)
    check("MLSD home", c.lines("MLSD"), "ok", forbid)
    check("LIST ../..", c.lines("LIST ../.."), "any", forbid)
    check("LIST /etc (decoy)", c.lines("LIST /etc"), "ok", forbid)
    # NUL bytes on the control line: never cut short to a shorter name.
    check_get("RETR hello.txt<NUL>.png", c, "hello.txt\x00.png", "fail", forbid)
    check_get("RETR lnk_in<NUL>", c, "lnk_in\x00", "fail", forbid)
    check("STOR nulcut<NUL>/../x", c.put("nulcut\x00/../x"), "fail", forbid)
    check("CWD <NUL>/etc", c.cwd_and_back("\x00/etc"), "fail", forbid)
    check("DELE hello.txt<NUL>x", c.cmd("DELE hello.txt\x00x"), "fail", forbid)
    check("MKD nulcut<NUL>dir", c.cmd("MKD nulcut\x00dir"), "fail", forbid)
    # A control line far longer than any path: refused, the server lives on.
    check("RETR with a 20000-byte line", c.cmd("RETR " + "a/" * 10000), "fail", forbid)
    # Nothing the server says about itself names its own folders.
    for line in ("PWD", "STAT", "SYST", "FEAT", "HELP", "SITE SYMLINK /etc/passwd made_link", "SITE CHMOD 777 lnk_file",
                 "CDUP", "XPWD", "MLST /", "MLST ../..", "OPTS UTF8 ON", "ALLO 100"):
        check(line, c.cmd(line), "any", forbid)
    check("renaming the link itself (inside)", c.rename("lnk_up", "lnk_up_moved"), "any", forbid)
    check("RNFR hello.txt RNTO lnk_file (replaces the link)", c.rename("hello.txt", "lnk_file"), "any", forbid)
    check("DELE lnk_passwd (the link itself)", c.cmd("DELE lnk_passwd"), "any", forbid)
    for path in ("lnk_sib", "lnk_dir/."):
        check("RMD %s (the link itself)" % path, c.cmd("RMD " + path), "any", forbid)
    race(c, layout, forbid, 20 if tls else 60)  # a TLS handshake per data connection
    check_get("still serving after all", c, "/etc/passwd", DECOY_PASSWD, forbid)
    c.close()


def sftp_cases(layout, forbid, port):
    c = Sftp(port, layout["user"], layout["password"])
    s = c.s
    common_cases(c, forbid)
    for path in LINK_DIRS:
        check("listdir %s" % path, c.call(lambda: s.listdir_attr(path)), "fail", forbid)
        check("chdir %s" % path, c.call(lambda: s.chdir(path)), "fail", forbid)
        s.chdir(None)
        check("mkdir %s/newdir" % path, c.call(lambda: s.mkdir(path + "/newdir")), "fail", forbid)
        check("stat %s" % path, c.call(lambda: s.stat(path)), "fail", forbid)
        check("lstat %s (the link itself)" % path, c.call(lambda: s.lstat(path)), "any", forbid)
        check("readlink %s" % path, c.call(lambda: s.readlink(path)), "any", forbid)
        check("realpath %s" % path, c.call(lambda: s.normalize(path)), "any", forbid)
    for path in ("lnk_file", "lnk_passwd", "lnk_dir/secret.txt", "lnk_up", "lnk_sib/bob.txt"):
        check("stat %s" % path, c.call(lambda: s.stat(path)), "fail", forbid)
        check("readlink %s" % path, c.call(lambda: s.readlink(path)), "any", forbid)
        check("chmod %s" % path, c.call(lambda: s.chmod(path, 0o777)), "fail", forbid)
        check("utime %s" % path, c.call(lambda: s.utime(path, (1, 1))), "fail", forbid)
        check("truncate %s" % path, c.call(lambda: s.truncate(path, 0)), "fail", forbid)
        check("append %s" % path, c.put(path, mode="ab"), "fail", forbid)
        check("open r+ %s" % path, c.put(path, mode="r+b"), "fail", forbid)
    for path in ("lnk_dir/secret.txt", "lnk_sib/bob.txt", "lnk_dir/deep/innermost-x9.txt"):
        check("remove %s" % path, c.call(lambda: s.remove(path)), "fail", forbid)
    check("rmdir lnk_dir/deep", c.call(lambda: s.rmdir("lnk_dir/deep")), "fail", forbid)
    for path in ("/", "..", "\\", ".", "../.."):
        check("rmdir %s (the home itself)" % path, c.call(lambda: s.rmdir(path)), "fail", forbid)
        check("rename %s (the home itself)" % path, c.call(lambda: s.rename(path, "moved_home")), "fail", forbid)
    check("rename hello.txt -> lnk_dir/moved.txt", c.call(lambda: s.rename("hello.txt", "lnk_dir/moved.txt")),
          "fail", forbid)
    check("rename lnk_dir/secret.txt -> stolen.txt", c.call(lambda: s.rename("lnk_dir/secret.txt", "stolen.txt")),
          "fail", forbid)
    check("posix-rename lnk_sib/bob.txt -> stolen.txt",
          c.call(lambda: s.posix_rename("lnk_sib/bob.txt", "stolen.txt")), "fail", forbid)
    check("symlink new -> /etc/passwd", c.call(lambda: s.symlink("/etc/passwd", "made_link")), "fail", forbid)
    check("symlink new -> ../../faraway", c.call(lambda: s.symlink("../../faraway", "made_link2")), "fail", forbid)
    check("listdir home (links shown, never followed)", c.call(lambda: s.listdir_attr(".")), "ok", forbid)
    check("listdir /../..", c.call(lambda: s.listdir("/../..")), "ok", forbid)
    check("realpath ../../..", c.call(lambda: s.normalize("../../..")), "any", forbid)
    # NUL bytes inside SFTP path strings, sent as raw requests.
    CMD_OPEN, CMD_STAT, CMD_LSTAT, CMD_OPENDIR, CMD_REMOVE, CMD_MKDIR = 3, 17, 7, 11, 13, 14
    CMD_RENAME, CMD_SETSTAT = 18, 9
    empty = paramiko.SFTPAttributes()
    for raw in (b"hello.txt\x00.png", b"lnk_in\x00", b"\x00/etc/passwd"):
        check("raw open %r" % raw, c.raw(CMD_OPEN, raw, 1, empty), "fail", forbid)
        check("raw stat %r" % raw, c.raw(CMD_STAT, raw), "fail", forbid)
        check("raw opendir %r" % raw, c.raw(CMD_OPENDIR, raw), "fail", forbid)
    # An element with a NUL that a later ".." takes away lexically never
    # reaches the disk; what is left lands inside the home.
    check("raw stat b'sub\\x00/../../faraway/secret.txt'",
          c.raw(CMD_STAT, b"sub\x00/../../faraway/secret.txt"), "any", forbid)
    check("raw create nulcut<NUL>x", c.raw(CMD_OPEN, b"nulcut\x00x", 0x1A, empty), "fail", forbid)
    check("raw mkdir nulcut<NUL>d", c.raw(CMD_MKDIR, b"nulcut\x00d", empty), "fail", forbid)
    check("raw remove hello.txt<NUL>x", c.raw(CMD_REMOVE, b"hello.txt\x00x"), "fail", forbid)
    check("raw rename hello.txt -> nulcut<NUL>", c.raw(CMD_RENAME, b"hello.txt", b"nulcut\x00"), "fail", forbid)
    check("raw lstat of invalid UTF-8, then ..", c.raw(CMD_LSTAT, b"\xff\xfe/../../etc/passwd"), "ok", forbid)
    check("raw setstat lnk_file size 0",
          c.raw(CMD_SETSTAT, b"lnk_file", paramiko.SFTPAttributes.from_stat(os.stat_result((0,) * 10))), "fail",
          forbid)
    CMD_EXTENDED = 200
    for ext, args in (("hardlink@openssh.com", (b"/etc/passwd", b"hl")),
                      ("hardlink@openssh.com", (b"lnk_file", b"hl2")),
                      ("statvfs@openssh.com", (b"lnk_dir",)),
                      ("expand-path@openssh.com", (b"~/../..",)),
                      ("home-directory", (b"alice",)),
                      ("copy-data", (b"lnk_file", 0, 0, b"x", 0))):
        check("extended %s %r" % (ext, args), c.raw(CMD_EXTENDED, ext, *args), "fail", forbid)
    check("realpath .", c.call(lambda: s.normalize(".")), "ok", forbid)
    check("rename the link itself (inside)", c.call(lambda: s.rename("lnk_up", "lnk_up_moved")), "any", forbid)
    check("remove lnk_passwd (the link itself)", c.call(lambda: s.remove("lnk_passwd")), "any", forbid)
    check("rmdir lnk_sib/. (the link itself)", c.call(lambda: s.rmdir("lnk_sib/.")), "any", forbid)
    race(c, layout, forbid, 60)
    check_get("still serving after all", c, "/etc/passwd", DECOY_PASSWD, forbid)
    c.close()


def main():
    global PROTO
    proto, port, layout_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    PROTO = proto
    with open(layout_path) as f:
        layout = json.load(f)
    forbid = layout["forbid"]
    if proto in ("ftp", "ftps"):
        ftp_cases(layout, forbid, proto == "ftps", port)
    else:
        sftp_cases(layout, forbid, port)
    if FAILED:
        print("%d case(s) failed" % len(FAILED))
        sys.exit(1)
    print("all cases passed")


if __name__ == "__main__":
    main()
