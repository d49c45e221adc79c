#!/usr/bin/python3
"""The Windows program under Wine against the Linux clients.

One `tarnbayd.exe run` serves FTP, FTPS (explicit and implicit) and SFTP on
free loopback ports from a folder of its own; curl, lftp, OpenSSH's sftp
(through sshpass), Python's ftplib and paramiko each upload, download
(byte for byte), list, rename and delete, and are refused a way out of the
account's folder through a link planted from the Linux side. The last test
stops the program with Ctrl+C (a SIGINT, which Wine hands the program as
the console's Ctrl+C).

usage: clients_test.py TARNBAYD_EXE   (WINEPREFIX and friends from the caller)
"""

import ftplib
import io
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import paramiko

EXE = None
USER = "alice"
PASSWORD = "wonder-7-land"
WAIT = 60  # seconds; Wine starts slowly on a busy machine


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, input_bytes=None, timeout=120, cwd=None):
    return subprocess.run(args, input=input_bytes, capture_output=True, timeout=timeout, cwd=cwd)


class Server:
    """A running tarnbayd.exe with its event lines read as they come."""

    def __init__(self, folder):
        self.folder = folder
        self.events = queue.Queue()
        self.seen = []
        self.proc = subprocess.Popen(["wine", EXE, "run", "-config", "tarnbay.json"], cwd=folder,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()
        self.err = b""
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                self.events.put({"msg": "(not json)", "line": line.decode(errors="replace")})
        self.events.put(None)

    def _read_err(self):
        self.err = self.proc.stderr.read()

    def wait_event(self, msg, count=1, timeout=WAIT, **attrs):
        """Waits until count events named msg (with the given attributes) were printed."""
        def matches(e):
            return e.get("msg") == msg and all(e.get(k) == v for k, v in attrs.items())

        deadline = time.monotonic() + timeout
        while sum(1 for e in self.seen if matches(e)) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                e = self.events.get(timeout=left)
            except queue.Empty:
                return False
            if e is None:
                return False
            self.seen.append(e)
        return True


class Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tb-win-e2e-")
        share = os.path.join(cls.dir, "share")
        os.makedirs(os.path.join(share, USER))
        # Outside the shared folder, and a link from inside to it: planted
        # from the Linux side (Wine cannot make links itself).
        os.makedirs(os.path.join(cls.dir, "private"))
        with open(os.path.join(cls.dir, "private", "secret.txt"), "w") as f:
            f.write("not for clients\n")
        os.symlink(os.path.join(cls.dir, "private"), os.path.join(share, USER, "escape"))
        cls.ports = {name: free_port() for name in ("ftp", "ftps", "ftpsi", "sftp")}
        config = {
            "root": "share",
            "servers": [
                {"protocol": "ftp", "bind": "127.0.0.1", "port": cls.ports["ftp"]},
                {"protocol": "ftps", "bind": "127.0.0.1", "port": cls.ports["ftps"], "tls_mode": "explicit"},
                {"protocol": "ftps", "bind": "127.0.0.1", "port": cls.ports["ftpsi"], "tls_mode": "implicit"},
                {"protocol": "sftp", "bind": "127.0.0.1", "port": cls.ports["sftp"]},
            ],
            "users": [{"username": USER, "password": PASSWORD, "permissions": ["read", "write", "delete", "list"]}],
            "log": {"save": False, "retention_days": 0, "max_mb": 0},
        }
        with open(os.path.join(cls.dir, "tarnbay.json"), "w") as f:
            json.dump(config, f)
        cls.server = Server(cls.dir)
        if not cls.server.wait_event("listening", count=4):
            cls.server.proc.kill()
            raise AssertionError("the servers did not start: %r %r" % (cls.server.seen, cls.server.err))

    @classmethod
    def tearDownClass(cls):
        if cls.server.proc.poll() is None:
            cls.server.proc.kill()
            cls.server.proc.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def home(self, *names):
        return os.path.join(self.dir, "share", USER, *names)

    def local(self, name, size):
        """A file of random bytes in the test's folder: its path and content."""
        data = os.urandom(size)
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path, data

    def read_home(self, name):
        with open(self.home(name), "rb") as f:
            return f.read()

    def assert_gone(self, *names):
        for n in names:
            self.assertFalse(os.path.lexists(self.home(n)), n)

    def curl(self, *args):
        r = run(["curl", "-sS", "--max-time", "60", "--noproxy", "*", "-u", USER + ":" + PASSWORD] + list(args))
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r.stdout

    def curl_session(self, base, tls_args, tag):
        path, data = self.local(tag + ".up", 3 << 20)
        self.curl(*tls_args, "-T", path, base + tag + ".bin")
        self.assertEqual(self.read_home(tag + ".bin"), data)
        self.assertEqual(self.curl(*tls_args, base + tag + ".bin"), data)
        names = self.curl(*tls_args, "-l", base).decode().split()
        self.assertIn(tag + ".bin", names)
        self.curl(*tls_args, "-Q", "RNFR " + tag + ".bin", "-Q", "RNTO " + tag + ".moved", base)
        self.assertEqual(self.read_home(tag + ".moved"), data)
        self.curl(*tls_args, "-Q", "DELE " + tag + ".moved", base)
        self.assert_gone(tag + ".bin", tag + ".moved")
        r = run(["curl", "-sS", "--max-time", "60", "--noproxy", "*", "-u", USER + ":" + PASSWORD] + tls_args +
                [base + "escape/secret.txt"])
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(b"not for clients", r.stdout)

    def test_curl_ftp(self):
        self.curl_session("ftp://127.0.0.1:%d/" % self.ports["ftp"], [], "curl-ftp")

    def test_curl_ftps_explicit(self):
        self.curl_session("ftp://127.0.0.1:%d/" % self.ports["ftps"], ["--ssl-reqd", "-k"], "curl-ftps")

    def test_curl_ftps_implicit(self):
        self.curl_session("ftps://127.0.0.1:%d/" % self.ports["ftpsi"], ["-k"], "curl-ftpsi")

    def test_lftp(self):
        path, data = self.local("lftp.up", 1 << 20)
        got = os.path.join(self.dir, "lftp.down")
        script = ";".join([
            "set ssl:verify-certificate no", "set ftp:ssl-force yes", "set ftp:ssl-protect-data yes",
            "set net:max-retries 1", "set net:timeout 30",
            "open -u %s,%s -p %d 127.0.0.1" % (USER, PASSWORD, self.ports["ftps"]),
            "put %s -o lftp.bin" % path, "get lftp.bin -o %s" % got, "cls -1", "mv lftp.bin lftp.moved",
            "rm lftp.moved"])
        r = run(["lftp", "-c", script])
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(b"lftp.bin", r.stdout)
        with open(got, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assert_gone("lftp.bin", "lftp.moved")
        r = run(["lftp", "-c", "set ssl:verify-certificate no; set net:max-retries 1; open -u %s,%s -p %d 127.0.0.1; "
                 "cat escape/secret.txt" % (USER, PASSWORD, self.ports["ftps"])])
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(b"not for clients", r.stdout)

    def test_openssh_sftp(self):
        path, data = self.local("ssh.up", 2 << 20)
        got = os.path.join(self.dir, "ssh.down")
        batch = "\n".join(["put %s ssh.bin" % path, "get ssh.bin %s" % got, "ls -1", "rename ssh.bin ssh.moved",
                           "rm ssh.moved", "-get escape/secret.txt %s" % os.path.join(self.dir, "leak"), ""])
        r = run(["sshpass", "-p", PASSWORD, "sftp", "-q", "-F", "/dev/null", "-o", "BatchMode=no", "-o",
                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                 "GlobalKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "-o",
                 "ConnectTimeout=30", "-P", str(self.ports["sftp"]), "-b", "-", USER + "@127.0.0.1"],
                input_bytes=batch.encode())
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(b"ssh.bin", r.stdout)
        with open(got, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assert_gone("ssh.bin", "ssh.moved")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "leak")))

    def test_python_ftplib(self):
        data = os.urandom(1 << 20)
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.ports["ftp"], timeout=60)
        f.login(USER, PASSWORD)
        f.storbinary("STOR ftplib.bin", io.BytesIO(data))
        got = io.BytesIO()
        f.retrbinary("RETR ftplib.bin", got.write)
        self.assertEqual(got.getvalue(), data)
        self.assertIn("ftplib.bin", f.nlst())
        f.rename("ftplib.bin", "ftplib.moved")
        f.delete("ftplib.moved")
        with self.assertRaises(ftplib.error_perm):
            f.retrbinary("RETR escape/secret.txt", lambda b: None)
        f.quit()
        self.assert_gone("ftplib.bin", "ftplib.moved")

    def test_paramiko(self):
        data = os.urandom(1 << 20)
        t = paramiko.Transport(("127.0.0.1", self.ports["sftp"]))
        try:
            t.connect(username=USER, password=PASSWORD)
            s = paramiko.SFTPClient.from_transport(t)
            s.putfo(io.BytesIO(data), "paramiko.bin")
            got = io.BytesIO()
            s.getfo("paramiko.bin", got)
            self.assertEqual(got.getvalue(), data)
            self.assertIn("paramiko.bin", s.listdir("."))
            s.rename("paramiko.bin", "paramiko.moved")
            s.remove("paramiko.moved")
            with self.assertRaises(IOError):
                s.open("escape/secret.txt").read()
            s.close()
        finally:
            t.close()
        self.assert_gone("paramiko.bin", "paramiko.moved")

    def test_sample_configuration(self):
        # The zip's sample loads, and its placeholder is replaced the way its
        # text says.
        sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist", "windows",
                              "tarnbay.sample.json")
        folder = os.path.join(self.dir, "sample")
        os.makedirs(folder)
        shutil.copy(sample, os.path.join(folder, "tarnbay.json"))
        r = subprocess.run(["wine", EXE, "passwd", "-config", "tarnbay.json"], cwd=folder, input=b"new-admin-pass\n",
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        with open(os.path.join(folder, "tarnbay.json")) as f:
            self.assertTrue(json.load(f)["admin"]["password_hash"].startswith("$2"))

    def test_zz_ctrl_c_stops(self):
        # Last (unittest runs tests by name): the program goes.
        self.server.proc.send_signal(signal.SIGINT)
        self.assertTrue(self.server.wait_event("stopping"), self.server.seen[-5:])
        self.assertTrue(self.server.wait_event("stopped"))
        self.assertEqual(self.server.proc.wait(timeout=WAIT), 0, self.server.err)


class ServiceManager(unittest.TestCase):
    """The program installed as a Windows service, serving, and taken away."""

    def test_install_start_serve_stop_uninstall(self):
        folder = tempfile.mkdtemp(prefix="tb-win-svc-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(os.path.join(folder, "share", USER))
        port = free_port()
        # A service runs in the system's folder: the shared folder is named
        # in full, as Wine shows the Linux side (drive Z:).
        root = "Z:" + os.path.join(folder, "share").replace("/", "\\")
        with open(os.path.join(folder, "tarnbay.json"), "w") as f:
            json.dump({"root": root, "servers": [{"protocol": "ftp", "bind": "127.0.0.1", "port": port}],
                       "users": [{"username": USER, "password": PASSWORD, "permissions": ["read", "write", "list"]}],
                       "log": {"save": False, "retention_days": 0, "max_mb": 0}}, f)
        name = "tarnbay-e2e-%d" % os.getpid()

        def service(*args):
            r = run(["wine", EXE, "service"] + list(args) + ["-name", name], cwd=folder)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return r.stdout.decode()

        self.addCleanup(run, ["wine", EXE, "service", "uninstall", "-name", name])
        self.assertIn("tarnbayd service start -name " + name, service("install", "-config", "tarnbay.json"))
        self.assertIn("Started the service", service("start"))
        self.assertIn("is running.", service("status"))
        # The service's own process serves, from the configuration's folder.
        data = os.urandom(256 << 10)
        up = os.path.join(folder, "up.bin")
        with open(up, "wb") as f:
            f.write(data)
        url = "ftp://127.0.0.1:%d/svc.bin" % port
        auth = ["curl", "-sS", "--max-time", "60", "--noproxy", "*", "-u", USER + ":" + PASSWORD]
        r = run(auth + ["-T", up, url])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(run(auth + [url]).stdout, data)
        self.assertIn("Stopped the service", service("stop"))
        self.assertIn("installed but not running.", service("status"))
        self.assertNotEqual(run(auth + [url]).returncode, 0)
        self.assertIn("Removed the service", service("uninstall"))
        self.assertIn("is not installed.", service("status"))

    def test_accounts_are_refused(self):
        for args in (["install", "-user"], ["status", "-user"], ["install", "-as", "someone"]):
            r = run(["wine", EXE, "service"] + args)
            self.assertEqual(r.returncode, 1, args)
            self.assertIn(b"-user and -as are not available on Windows; choose the service account in the Services "
                          b"console", r.stderr)


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
