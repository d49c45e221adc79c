"""Servers the side-by-side benchmarks drive: tarnbayd itself and its peers
(vsftpd, ProFTPD, OpenSSH's sshd with internal-sftp), each started in the
foreground with its own generated configuration in a temporary folder, bound
to 127.0.0.1 on ports chosen free at run time, never as a system service.

Every server runs in its own cpuacct cgroup when /sys/fs/cgroup/cpuacct is
writable, so that the CPU of forking servers counts every session process;
otherwise the master's own plus its reaped children's time from /proc.
Memory is the sum of Pss over the server's processes (smaps_rollup).

Used by compare.py in this folder; not thread-safe (one driver thread).
"""

import os
import shutil
import signal
import socket
import subprocess
import time

CGROUP_ROOT = "/sys/fs/cgroup/cpuacct"
USER = "tbbench"
PASSWORD = "tbbench-pass-7"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=15.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with status {proc.returncode} before listening on {port}")
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {host}:{port} after {timeout}s")


def ensure_user(files, set_home=True):
    """The system account the peers log in as (vsftpd and sshd need one; the
    ProFTPD account file maps to it). Created once, never removed. Only
    vsftpd needs the home moved to this run's folder: SFTP-only runs leave
    it (and so do not clash with a run that has the account in use)."""
    try:
        import pwd
        pw = pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", files,
                        "--shell", "/bin/sh", USER], check=True)
        import pwd
        pw = pwd.getpwnam(USER)
    if set_home and pw.pw_dir != files:
        # vsftpd enters the account's home before anything else: it must be
        # this run's shared folder, not the one of the run that made it.
        subprocess.run(["usermod", "--home", files, USER], check=True)
    subprocess.run(["chpasswd"], input=f"{USER}:{PASSWORD}\n", text=True, check=True)
    return pw.pw_uid, pw.pw_gid


def self_signed(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(key, 0o600)
    return cert, key


class CpuGroup:
    """A cpuacct cgroup holding one server's process tree (or the fallback)."""

    def __init__(self, name):
        self.path = None
        self.proc = None
        path = os.path.join(CGROUP_ROOT, f"tbbench-{name}-{os.getpid()}")
        try:
            os.makedirs(path, exist_ok=True)
            with open(os.path.join(path, "cpuacct.usage")) as f:
                f.read()
            self.path = path
        except OSError:
            self.path = None

    def preexec(self):
        if self.path:
            procs = os.path.join(self.path, "cgroup.procs")

            def join():
                with open(procs, "w") as f:
                    f.write(str(os.getpid()))
            return join
        return None

    def cpu_seconds(self):
        if self.path:
            with open(os.path.join(self.path, "cpuacct.usage")) as f:
                return int(f.read()) / 1e9
        # Master's own time plus its reaped children's.
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = sum(int(fields[i]) for i in (11, 12, 13, 14))
        return ticks / os.sysconf("SC_CLK_TCK")

    def pids(self):
        if self.path:
            with open(os.path.join(self.path, "cgroup.procs")) as f:
                return [int(x) for x in f.read().split()]
        out, todo = [], [self.proc.pid]
        children = {}
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    with open(f"/proc/{d}/stat") as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    children.setdefault(ppid, []).append(int(d))
                except OSError:
                    pass
        while todo:
            p = todo.pop()
            out.append(p)
            todo.extend(children.get(p, []))
        return out

    def pss_kib(self):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            total += int(line.split()[1])
                            break
            except OSError:
                pass
        return total

    def remove(self):
        if self.path:
            for _ in range(50):
                try:
                    os.rmdir(self.path)
                    return
                except OSError:
                    time.sleep(0.1)


class Server:
    """One running server process tree; ports is a dict of role -> port."""

    name = "?"

    def __init__(self, work, files):
        self.work = os.path.join(work, self.name)
        os.makedirs(self.work, exist_ok=True)
        self.files = files
        self.proc = None
        self.group = None
        self.ports = {}

    def _spawn(self, argv, env=None, wait_for=()):
        self.group = CpuGroup(self.name)
        log = open(os.path.join(self.work, "server.log"), "ab")
        self.proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=env, preexec_fn=self.group.preexec(), start_new_session=True)
        self.group.proc = self.proc
        for port in wait_for:
            wait_port(port, self.proc)

    def cpu_seconds(self):
        return self.group.cpu_seconds()

    def pss_kib(self):
        return self.group.pss_kib()

    def process_count(self):
        return len(self.group.pids())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        # Session processes a forking server left behind.
        if self.group:
            for pid in self.group.pids() if self.group.path else []:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.group.remove()

    # Paths as a client names them: relative to the login folder.
    def sftp_url_prefix(self):
        return ""


class Ours(Server):
    """tarnbayd run with FTP, explicit FTPS and SFTP in one process."""

    name = "tarnbayd"

    def __init__(self, work, files, binary, roles=("ftp", "ftps", "sftp")):
        super().__init__(work, files)
        import bcrypt
        # Cost 4 (the least bcrypt allows) keeps a login as cheap as the
        # peers' sha512-crypt, so transfer figures are about transfers.
        hashed = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(4, prefix=b"2a")).decode()
        servers = []
        for role in roles:
            self.ports[role] = free_port()
            s = {"protocol": role, "bind": "127.0.0.1", "port": self.ports[role]}
            if role == "ftps":
                s["tls_mode"] = "explicit"
            servers.append(s)
        import json
        cfg = {
            "root": files,
            "data_dir": os.path.join(self.work, "data"),
            "servers": servers,
            "users": [{"username": USER, "password_hash": hashed, "home": ".",
                       "permissions": ["read", "write", "delete", "list"]}],
            "security": {"max_connections": 2000, "max_connections_per_ip": 2000,
                         "max_unauthenticated_per_ip": 0, "max_connections_per_ip_per_minute": 0,
                         "max_login_failures": 1000, "ban_minutes": 1, "max_upload_mb": 0},
            "log": {"save": False},
        }
        path = os.path.join(self.work, "tarnbay.json")
        with open(path, "w") as f:
            json.dump(cfg, f, indent=2)
        os.chmod(path, 0o600)
        self._spawn([binary, "run", "-config", path, "-log", "text"], wait_for=self.ports.values())


class Vsftpd(Server):
    name = "vsftpd"

    def __init__(self, work, files, tls=False):
        self.name = "vsftpd-tls" if tls else "vsftpd"
        super().__init__(work, files)
        port = free_port()
        self.ports["ftps" if tls else "ftp"] = port
        lines = [
            "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", f"listen_port={port}",
            "background=NO", "anonymous_enable=NO", "local_enable=YES", "write_enable=YES",
            "local_umask=022", f"local_root={files}", "chroot_local_user=NO", "pam_service_name=vsftpd",
            "secure_chroot_dir=/var/run/vsftpd/empty", "max_clients=0", "max_per_ip=0",
            "idle_session_timeout=900", "data_connection_timeout=300", "xferlog_enable=YES",
            f"vsftpd_log_file={self.work}/vsftpd.log", "seccomp_sandbox=NO",
        ]
        if tls:
            cert, key = self_signed(self.work)
            lines += ["ssl_enable=YES", f"rsa_cert_file={cert}", f"rsa_private_key_file={key}",
                      "force_local_logins_ssl=YES", "force_local_data_ssl=YES", "require_ssl_reuse=NO",
                      "ssl_ciphers=HIGH", "allow_anon_ssl=NO"]
        path = os.path.join(self.work, "vsftpd.conf")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        self._spawn(["/usr/sbin/vsftpd", path], wait_for=[port])


class Proftpd(Server):
    name = "proftpd"

    def __init__(self, work, files, prefix, uid, gid, tls=False):
        self.name = "proftpd-tls" if tls else "proftpd"
        super().__init__(work, files)
        port = free_port()
        self.ports["ftps" if tls else "ftp"] = port
        import crypt
        hashed = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_SHA512))
        with open(os.path.join(self.work, "passwd"), "w") as f:
            f.write(f"{USER}:{hashed}:{uid}:{gid}::{files}:/bin/sh\n")
        with open(os.path.join(self.work, "group"), "w") as f:
            f.write(f"{USER}:x:{gid}:\n")
        os.chmod(os.path.join(self.work, "passwd"), 0o600)
        w = self.work
        lines = [
            "ServerType standalone", "ServerName bench", "DefaultServer on", "UseIPv6 off",
            "DefaultAddress 127.0.0.1", f"Port {port}", f"PidFile {w}/proftpd.pid",
            f"ScoreboardFile {w}/proftpd.scoreboard", f"User {USER}", f"Group {USER}",
            "AuthOrder mod_auth_file.c", f"AuthUserFile {w}/passwd", f"AuthGroupFile {w}/group",
            "RequireValidShell off", "UseReverseDNS off", "WtmpLog off", "MaxInstances 2000",
            "DelayEngine off", "Umask 022", "AllowOverwrite on", "TimeoutIdle 900",
            f"TransferLog {w}/xferlog", f"SystemLog {w}/proftpd.log", "UseSendfile on",
            f"ModulePath {prefix}/usr/lib/proftpd",
        ]
        if tls:
            cert, key = self_signed(self.work)
            lines += ["LoadModule mod_tls.c", "TLSEngine on", "TLSRequired on",
                      f"TLSRSACertificateFile {cert}", f"TLSRSACertificateKeyFile {key}",
                      "TLSProtocol TLSv1.2 TLSv1.3", "TLSOptions NoSessionReuseRequired",
                      "TLSVerifyClient off", f"TLSLog {w}/tls.log"]
        path = os.path.join(self.work, "proftpd.conf")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        env = dict(os.environ, LD_LIBRARY_PATH=f"{prefix}/usr/lib/x86_64-linux-gnu")
        self._spawn([f"{prefix}/usr/sbin/proftpd", "-n", "-q", "-c", path], env=env, wait_for=[port])


class Sshd(Server):
    """OpenSSH's sshd with internal-sftp starting in the shared folder."""

    name = "openssh"

    def __init__(self, work, files):
        super().__init__(work, files)
        port = free_port()
        self.ports["sftp"] = port
        key = os.path.join(self.work, "host_ed25519")
        if not os.path.exists(key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        os.makedirs("/run/sshd", exist_ok=True)
        lines = [
            f"Port {port}", "ListenAddress 127.0.0.1", f"HostKey {key}", "PidFile none",
            "UsePAM no", "PasswordAuthentication yes", "KbdInteractiveAuthentication no",
            "PubkeyAuthentication no", "PermitRootLogin no", "StrictModes no", "UseDNS no",
            "MaxStartups 500", "MaxSessions 10", "AuthorizedKeysFile none", "LogLevel ERROR",
            f"AllowUsers {USER}", f"Subsystem sftp internal-sftp -d {files}",
        ]
        path = os.path.join(self.work, "sshd_config")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        self._spawn(["/usr/sbin/sshd", "-D", "-e", "-f", path], wait_for=[port])

    def sftp_url_prefix(self):
        return self.files


def stop_all(servers):
    for s in servers:
        try:
            s.stop()
        except Exception:  # noqa: BLE001 - cleanup must go on
            pass
    for s in servers:
        shutil.rmtree(s.work, ignore_errors=True)
