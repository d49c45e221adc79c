"""Side-by-side figures of tarnbayd's FTP/FTPS and SFTP servers against
vsftpd, ProFTPD and OpenSSH (sshd + internal-sftp) on loopback, driven by the
same clients for every server (curl, lftp, OpenSSH sftp, paramiko for idle
sessions). Rounds run the servers interleaved (A B C A B C ...) and every
figure is the median of its rounds. Prints a table with the ratios
ours/peer at the end (for "lower is better" figures the ratio is still
ours/peer; the goal column says which way it must go).

Environment: TB_BENCH_MB (size of the large file, default 1024),
TB_BENCH_FILES (small files, default 2000), TB_BENCH_ROUNDS (default 3),
TB_BENCH_CONNS (idle connections, default 100), TB_BENCH_SUITES
("ftp,sftp,rtt" by default), TB_BENCH_RTT_MB (up- and download size
across the delay relay with sftp, default 64; curl moves an eighth of it), TB_BENCH_TMP (where the temporary folder goes),
TB_BENCH_BINARY (another tarnbayd than BUILD_DIR/src/cmd/tarnbayd),
TB_BENCH_BEFORE (an older tarnbayd, run as one more peer named "before":
its ratio column is the before/after comparison of a change).

Usage: compare.py BUILD_DIR
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers as S  # noqa: E402
from delayproxy import DelayProxy  # noqa: E402

MiB = 1 << 20
GiB = 1 << 30
ENV = os.environ
BIG_MB = int(ENV.get("TB_BENCH_MB", "1024"))
FILES = int(ENV.get("TB_BENCH_FILES", "2000"))
ROUNDS = int(ENV.get("TB_BENCH_ROUNDS", "3"))
CONNS = int(ENV.get("TB_BENCH_CONNS", "100"))
SUITES = ENV.get("TB_BENCH_SUITES", "ftp,sftp,rtt").split(",")
RTT_MB = int(ENV.get("TB_BENCH_RTT_MB", "64"))
RTT_CURL_MB = max(1, RTT_MB // 8)
PAR = 16
PAR_MB = max(1, min(64, BIG_MB // PAR))
TIMEOUT = 900
BEFORE = ENV.get("TB_BENCH_BEFORE")
CIPHERS = ["aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"]

# figure -> server -> [values]
results = {}
units = {}
notes = []


def record(figure, server, value, unit):
    results.setdefault(figure, {}).setdefault(server, []).append(value)
    units[figure] = unit


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run(argv, **kw):
    """Runs a client; returns (seconds, stdout). Raises with its output on failure."""
    t0 = time.monotonic()
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=TIMEOUT, **kw)
    secs = time.monotonic() - t0
    if p.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited {p.returncode}: {p.stderr.strip()[-400:]}")
    return secs, p.stdout


def make_file(path, mb):
    if os.path.exists(path) and os.path.getsize(path) == mb * MiB:
        return
    chunk = os.urandom(MiB)
    with open(path, "wb") as f:
        for i in range(mb):
            f.write(chunk[i % 251:] + chunk[:i % 251])


def make_small(folder, n):
    os.makedirs(folder, exist_ok=True)
    data = os.urandom(4096)
    for i in range(n):
        with open(os.path.join(folder, f"f{i:05d}.bin"), "wb") as f:
            f.write(data)


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.exists(path):
        os.unlink(path)


def median(xs):
    return statistics.median(xs) if xs else float("nan")


class Measured:
    """CPU seconds a server spent inside a with-block."""

    def __init__(self, server):
        self.server = server

    def __enter__(self):
        self.c0 = self.server.cpu_seconds()
        return self

    def __exit__(self, *exc):
        # Forking servers account a session's time when it is reaped.
        time.sleep(0.3)
        self.cpu = self.server.cpu_seconds() - self.c0
        return False


# ---------------------------------------------------------------- FTP

def curl_ftp(server, role, path, upload_from=None):
    """One transfer with curl; returns (transfer seconds, bytes) where the
    transfer time excludes connecting and logging in (time_pretransfer)."""
    url = f"ftp://{S.USER}:{S.PASSWORD}@127.0.0.1:{server.ports[role]}/{path}"
    argv = ["curl", "-sS", "--fail", "-w", "%{time_pretransfer} %{time_total} %{size_download} %{size_upload}\n"]
    if role == "ftps":
        argv += ["--ssl-reqd", "-k", "--tlsv1.3", "--tls13-ciphers", "TLS_AES_256_GCM_SHA384"]
    if upload_from:
        argv += ["-T", upload_from, url]
    else:
        argv += ["-o", "/dev/null", url]
    _, out = run(argv)
    pre, total, down, up = out.split()
    return float(total) - float(pre), int(float(down) + float(up))


def lftp(server, script):
    argv = ["lftp", "-u", f"{S.USER},{S.PASSWORD}", "-e",
            "set ftp:ssl-allow no; set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 30; "
            "set ftp:passive-mode yes; " + script + "; bye",
            f"ftp://127.0.0.1:{server.ports['ftp']}"]
    return run(argv)[0]


def ftp_round(srv_for_role, name, files, big, mid, small_src, tmp):
    for role in ("ftp", "ftps"):
        srv = srv_for_role[role]
        tag = "plain" if role == "ftp" else "TLS"
        with Measured(srv) as m:
            secs, n = curl_ftp(srv, role, "big.bin")
        record(f"FTP {tag} {BIG_MB} MiB download", name, n / secs / 1e6, "MB/s")
        record(f"FTP {tag} download CPU", name, m.cpu / (n / GiB), "s/GiB")
        up = f"up-{name}.bin"
        with Measured(srv) as m:
            secs, n = curl_ftp(srv, role, up, upload_from=big)
        record(f"FTP {tag} {BIG_MB} MiB upload", name, n / secs / 1e6, "MB/s")
        record(f"FTP {tag} upload CPU", name, m.cpu / (n / GiB), "s/GiB")
        if os.path.getsize(os.path.join(files, up)) != n:
            raise RuntimeError(f"{name}: uploaded file has the wrong size")
        remove(os.path.join(files, up))

    srv = srv_for_role["ftp"]
    # 16 downloads at once, each its own connection and login.
    url = f"ftp://{S.USER}:{S.PASSWORD}@127.0.0.1:{srv.ports['ftp']}/mid.bin"
    t0 = time.monotonic()
    procs = [subprocess.Popen(["curl", "-sS", "--fail", "-o", "/dev/null", url], stderr=subprocess.PIPE)
             for _ in range(PAR)]
    for p in procs:
        if p.wait(TIMEOUT) != 0:
            raise RuntimeError(f"{name}: parallel download failed: {p.stderr.read()}")
    wall = time.monotonic() - t0
    record(f"FTP plain {PAR} parallel x {PAR_MB} MiB down", name, PAR * PAR_MB * MiB / wall / 1e6, "MB/s")

    # Small files, one session each way.
    mirror_small(lftp, srv, name, files, small_src, f"small-up-{name}", os.path.join(tmp, f"small-down-{name}"),
                 f"FTP {FILES} x 4 KiB {{}} (1 session)")

    ftps_small(srv_for_role["ftps"], name, files, small_src, tmp)


def mirror_small(run_lftp, srv, name, files, small_src, remote, got, label):
    """lftp's mirror of the small files up into remote and back down into
    got, one session each way; label holds {} for "upload"/"download"."""
    secs = run_lftp(srv, f"mirror -R --no-perms {small_src} {remote}")
    record(label.format("upload"), name, FILES / secs, "files/s")
    remove(got)
    secs = run_lftp(srv, f"mirror --no-perms small {got}")
    record(label.format("download"), name, FILES / secs, "files/s")
    if len(os.listdir(got)) != FILES or len(os.listdir(os.path.join(files, remote))) != FILES:
        raise RuntimeError(f"{name}: small files missing after mirror ({label.format('both ways')})")
    remove(got)
    remove(os.path.join(files, remote))


def lftp_tls(server, script):
    argv = ["lftp", "-u", f"{S.USER},{S.PASSWORD}", "-e",
            "set ftp:ssl-allow yes; set ftp:ssl-force yes; set ftp:ssl-protect-data yes; "
            "set ssl:verify-certificate no; set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 30; "
            "set ftp:passive-mode yes; " + script + "; bye",
            f"ftp://127.0.0.1:{server.ports['ftps']}"]
    return run(argv)[0]


def ftps_small(srv, name, files, small_src, tmp):
    """The small files over FTPS, one session each way: lftp's mirror, and
    Python's ftplib storing and retrieving them one by one (it ends each
    upload with close_notify and waits for the server's)."""
    import ftplib
    import ssl
    remote = f"small-tls-{name}"
    mirror_small(lftp_tls, srv, name, files, small_src, remote, os.path.join(tmp, f"small-tls-down-{name}"),
                 f"FTPS {FILES} x 4 KiB {{}} (lftp mirror)")

    names = sorted(os.listdir(small_src))
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    c = ftplib.FTP_TLS(context=ctx, timeout=30)
    try:
        c.connect("127.0.0.1", srv.ports["ftps"])
        c.login(S.USER, S.PASSWORD)
        c.prot_p()
        c.mkd(remote)
        t0 = time.monotonic()
        for n in names:
            with open(os.path.join(small_src, n), "rb") as f:
                c.storbinary(f"STOR {remote}/{n}", f)
        record(f"FTPS {FILES} x 4 KiB upload (ftplib)", name, FILES / (time.monotonic() - t0), "files/s")
        size = 0
        t0 = time.monotonic()
        for n in names:
            got = bytearray()
            c.retrbinary(f"RETR small/{n}", got.extend)
            size += len(got)
        record(f"FTPS {FILES} x 4 KiB download (ftplib)", name, FILES / (time.monotonic() - t0), "files/s")
        c.quit()
    finally:
        c.close()
    if size != FILES * 4096 or len(os.listdir(os.path.join(files, remote))) != FILES:
        raise RuntimeError(f"{name}: small files missing after ftplib over TLS")
    remove(os.path.join(files, remote))


def rss_mib(srv):
    with open(f"/proc/{srv.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def idle_rss(srv):
    """tarnbayd's resident memory once it has had time to settle (it returns
    freed memory a moment after its last client leaves)."""
    time.sleep(3.0)
    return rss_mib(srv)


def record_rss(suite, ours, before):
    figure = f"tarnbayd RSS idle after the {suite} suite"
    record(figure, "tarnbayd", idle_rss(ours), "MiB")
    record(figure, "at start", before, "MiB")


def ftp_idle(srv, name):
    import ftplib
    time.sleep(2.5)  # tarnbayd returns freed memory a moment after the last transfer
    base = srv.pss_kib()
    conns = []
    try:
        for _ in range(CONNS):
            c = ftplib.FTP()
            c.connect("127.0.0.1", srv.ports["ftp"], timeout=30)
            c.login(S.USER, S.PASSWORD)
            conns.append(c)
        time.sleep(1.0)
        loaded = srv.pss_kib()
        record("FTP PSS per idle logged-in connection", name, (loaded - base) / CONNS, "KiB")
    finally:
        for c in conns:
            try:
                c.close()
            except OSError:
                pass
    time.sleep(1.0)


def ftp_suite(work, files, binary, proftpd_prefix, uid, gid):
    big, mid = os.path.join(files, "big.bin"), os.path.join(files, "mid.bin")
    small_src = os.path.join(work, "small-src")
    make_small(small_src, FILES)
    tmp = os.path.join(work, "client")
    os.makedirs(tmp, exist_ok=True)
    started = []
    try:
        ours = S.Ours(work, files, binary, roles=("ftp", "ftps"))
        started.append(ours)
        rss_before = idle_rss(ours)
        peers = {"tarnbayd": {"ftp": ours, "ftps": ours}}
        if BEFORE:
            old = OursBefore(work, files, BEFORE, roles=("ftp", "ftps"))
            started.append(old)
            peers["before"] = {"ftp": old, "ftps": old}
        v, vt = S.Vsftpd(work, files), S.Vsftpd(work, files, tls=True)
        started += [v, vt]
        peers["vsftpd"] = {"ftp": v, "ftps": vt}
        if proftpd_prefix:
            p, pt = (S.Proftpd(work, files, proftpd_prefix, uid, gid),
                     S.Proftpd(work, files, proftpd_prefix, uid, gid, tls=True))
            started += [p, pt]
            peers["proftpd"] = {"ftp": p, "ftps": pt}
        for r in range(ROUNDS):
            order = list(peers.items())
            if r % 2:
                order.reverse()
            for name, roles in order:
                log(f"ftp round {r + 1}/{ROUNDS}: {name}")
                ftp_round(roles, name, files, big, mid, small_src, tmp)
                ftp_idle(roles["ftp"], name)
        record_rss("FTP", ours, rss_before)
    finally:
        S.stop_all(started)


class OursBefore(S.Ours):
    """The same server from an older build, for before/after figures."""

    name = "before"


# ---------------------------------------------------------------- SFTP

def ssh_opts(cipher):
    return ["-F", "/dev/null", "-o", "BatchMode=no", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
            "-c", cipher]


def sftp_batch(port, cipher, batch_text, work):
    batch = os.path.join(work, f"batch-{threading.get_ident()}-{time.monotonic_ns()}")
    with open(batch, "w") as f:
        f.write(batch_text)
    try:
        argv = ["sshpass", "-p", S.PASSWORD, "sftp", "-q"] + ssh_opts(cipher) + [
            "-P", str(port), "-b", batch, f"{S.USER}@127.0.0.1"]
        return run(argv)[0]
    finally:
        os.unlink(batch)


def curl_sftp(srv, port, path, upload_from=None):
    url = f"sftp://127.0.0.1:{port}{srv.sftp_url_prefix()}/{path}"
    argv = ["curl", "-sS", "--fail", "-k", "-u", f"{S.USER}:{S.PASSWORD}",
            "-w", "%{time_pretransfer} %{time_total} %{size_download} %{size_upload}\n"]
    argv += ["-T", upload_from, url] if upload_from else ["-o", "/dev/null", url]
    _, out = run(argv)
    pre, total, down, up = out.split()
    return float(total) - float(pre), int(float(down) + float(up))


def sftp_round(srv, name, files, big, small_src, work):
    port = srv.ports["sftp"]
    size = os.path.getsize(big)
    for cipher in CIPHERS:
        short = cipher.split("@")[0]
        # A session that only logs in and out: taken off every transfer
        # session so that the figure is about the transfer.
        empty = min(sftp_batch(port, cipher, "pwd\n", work) for _ in range(3))
        with Measured(srv) as m:
            secs = sftp_batch(port, cipher, "get big.bin /dev/null\n", work) - empty
        record(f"SFTP {short} {BIG_MB} MiB download", name, size / secs / 1e6, "MB/s")
        record(f"SFTP {short} download CPU", name, m.cpu / (size / GiB), "s/GiB")
        up = f"up-{name}.bin"
        with Measured(srv) as m:
            secs = sftp_batch(port, cipher, f"put {big} {up}\n", work) - empty
        record(f"SFTP {short} {BIG_MB} MiB upload", name, size / secs / 1e6, "MB/s")
        record(f"SFTP {short} upload CPU", name, m.cpu / (size / GiB), "s/GiB")
        if os.path.getsize(os.path.join(files, up)) != size:
            raise RuntimeError(f"{name}: uploaded file has the wrong size")
        remove(os.path.join(files, up))

    secs, n = curl_sftp(srv, port, "big.bin")
    record(f"SFTP curl {BIG_MB} MiB download", name, n / secs / 1e6, "MB/s")
    up = f"up-curl-{name}.bin"
    secs, n = curl_sftp(srv, port, up, upload_from=big)
    record(f"SFTP curl {BIG_MB} MiB upload", name, n / secs / 1e6, "MB/s")
    remove(os.path.join(files, up))

    errors = []

    def one():
        try:
            sftp_batch(port, CIPHERS[0], "get mid.bin /dev/null\n", work)
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    threads = [threading.Thread(target=one) for _ in range(PAR)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - t0
    if errors:
        raise errors[0]
    record(f"SFTP {PAR} parallel x {PAR_MB} MiB down (aes128-gcm)", name, PAR * PAR_MB * MiB / wall / 1e6, "MB/s")

    remote = f"small-up-{name}"
    os.makedirs(os.path.join(files, remote), exist_ok=True)
    os.chmod(os.path.join(files, remote), 0o777)
    secs = sftp_batch(port, CIPHERS[0], f"put -r {small_src}/. {remote}\n", work)
    record(f"SFTP {FILES} x 4 KiB upload (1 session)", name, FILES / secs, "files/s")
    got = os.path.join(work, f"small-down-{name}")
    remove(got)
    os.makedirs(got)
    secs = sftp_batch(port, CIPHERS[0], f"get -r small/. {got}\n", work)
    record(f"SFTP {FILES} x 4 KiB download (1 session)", name, FILES / secs, "files/s")
    if len(os.listdir(got)) != FILES or len(os.listdir(os.path.join(files, remote))) != FILES:
        raise RuntimeError(f"{name}: small files missing after sftp -r")
    remove(got)
    remove(os.path.join(files, remote))


def sftp_idle(srv, name):
    import logging
    import paramiko
    logging.getLogger("paramiko").setLevel(logging.CRITICAL)
    time.sleep(2.5)  # as in ftp_idle
    base = srv.pss_kib()
    sessions = []
    try:
        for _ in range(CONNS):
            t = paramiko.Transport(("127.0.0.1", srv.ports["sftp"]))
            t.connect(username=S.USER, password=S.PASSWORD)
            sessions.append((t, paramiko.SFTPClient.from_transport(t)))
        time.sleep(1.5)
        loaded = srv.pss_kib()
        record("SFTP PSS per idle connection (sftp channel open)", name, (loaded - base) / CONNS, "KiB")
    finally:
        for t, c in sessions:
            try:
                c.close()
                t.close()
            except Exception:  # noqa: BLE001
                pass
    time.sleep(1.5)


def sftp_suite(work, files, binary, rtt):
    big = os.path.join(files, "big.bin")
    small_src = os.path.join(work, "small-src")
    make_small(small_src, FILES)
    started = []
    try:
        ours = S.Ours(work, files, binary, roles=("sftp",))
        started.append(ours)
        rss_before = idle_rss(ours)
        ssh = S.Sshd(work, files)
        started.append(ssh)
        peers = [("tarnbayd", ours), ("openssh", ssh)]
        if BEFORE:
            old = OursBefore(work, files, BEFORE, roles=("sftp",))
            started.append(old)
            peers.append(("before", old))
        if rtt:
            make_file(os.path.join(files, "rtt-down.bin"), RTT_MB)
            make_file(os.path.join(files, "rtt-curl-down.bin"), RTT_CURL_MB)
        for r in range(ROUNDS):
            for name, srv in (peers if r % 2 == 0 else peers[::-1]):
                log(f"sftp round {r + 1}/{ROUNDS}: {name}")
                if "sftp" in SUITES:
                    sftp_round(srv, name, files, big, small_src, work)
                    sftp_idle(srv, name)
                if rtt:
                    rtt_round(srv, name, files, work)
        record_rss("SFTP", ours, rss_before)
    finally:
        S.stop_all(started)


def rtt_round(srv, name, files, work):
    src = os.path.join(work, "rtt.bin")
    make_file(src, RTT_MB)
    curl_src = os.path.join(work, "rtt-curl.bin")
    make_file(curl_src, RTT_CURL_MB)
    # The download sources sit in the shared folder (made once, before the
    # rounds: see sftp_suite).
    for rtt_ms in (50, 100):
        proxy = DelayProxy(srv.ports["sftp"], rtt_ms / 2)
        try:
            up = f"up-rtt-{name}.bin"
            size = RTT_MB * MiB
            empty = min(sftp_batch(proxy.port, CIPHERS[0], "pwd\n", work) for _ in range(2))
            secs = sftp_batch(proxy.port, CIPHERS[0], f"put {src} {up}\n", work) - empty
            record(f"SFTP upload {RTT_MB} MiB at {rtt_ms} ms RTT (sftp)", name, size / secs / 1e6, "MB/s")
            if os.path.getsize(os.path.join(files, up)) != size:
                raise RuntimeError(f"{name}: uploaded file has the wrong size")
            remove(os.path.join(files, up))
            secs = sftp_batch(proxy.port, CIPHERS[0], "get rtt-down.bin /dev/null\n", work) - empty
            record(f"SFTP download {RTT_MB} MiB at {rtt_ms} ms RTT (sftp)", name, size / secs / 1e6, "MB/s")
            # curl (libssh2) keeps little in flight whoever serves it: a
            # smaller file gives the same rate in less time.
            size = RTT_CURL_MB * MiB
            secs, n = curl_sftp(srv, proxy.port, up, upload_from=curl_src)
            record(f"SFTP upload {RTT_CURL_MB} MiB at {rtt_ms} ms RTT (curl)", name, n / secs / 1e6, "MB/s")
            remove(os.path.join(files, up))
            secs, n = curl_sftp(srv, proxy.port, "rtt-curl-down.bin")
            if n != size:
                raise RuntimeError(f"{name}: download across the relay was cut short ({n} bytes)")
            record(f"SFTP download {RTT_CURL_MB} MiB at {rtt_ms} ms RTT (curl)", name, n / secs / 1e6, "MB/s")
        finally:
            proxy.close()


# ---------------------------------------------------------------- report

LOWER_IS_BETTER = ("CPU", "PSS", "RSS")

GOALS = {
    # figure prefix -> {peer: (direction, bound)}: ours/peer >= bound or <= bound
    "FTP plain ": {"proftpd": (">=", 1.0)},
    "FTP plain download CPU": {"proftpd": ("<=", 1.0)},
    "FTP plain upload CPU": {"proftpd": ("<=", 1.0)},
    "FTP TLS ": {"proftpd": (">=", 2.0)},
    "FTP PSS": {"vsftpd": ("<=", 0.5)},
    "SFTP": {"openssh": (">=", 1.3)},
    # Across the delay relay: at least level with sshd.
    "SFTP upload ": {"openssh": (">=", 1.0)},
    "SFTP download ": {"openssh": (">=", 1.0)},
    "FTPS ": {"vsftpd": (">=", 1.0), "proftpd": (">=", 1.0)},
    "tarnbayd RSS": {"at start": ("<=", 2.0)},
}


def goal_for(figure, peer):
    if figure.startswith("SFTP") and any(k in figure for k in LOWER_IS_BETTER):
        return ("<=", 1.0) if peer == "openssh" else None
    best = None
    for prefix, per_peer in GOALS.items():
        lower = any(k in figure for k in LOWER_IS_BETTER)
        if lower != any(k in prefix for k in LOWER_IS_BETTER):
            continue
        if figure.startswith(prefix) and peer in per_peer:
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, per_peer[peer])
    return best[1] if best else None


def report():
    lines = []
    peers_of = {}
    for figure, per in results.items():
        peers_of[figure] = [p for p in per if p != "tarnbayd"]
    w = max([len(f) for f in results] + [10])
    lines.append(f"{'figure':<{w}}  {'unit':>7}  {'tarnbayd':>10}  {'peer':>8}  {'peer value':>10}  {'ratio':>6}  goal")
    missed = []
    for figure, per in results.items():
        ours = median(per.get("tarnbayd", []))
        for peer in peers_of[figure] or [None]:
            pv = median(per[peer]) if peer else float("nan")
            ratio = ours / pv if peer and pv else float("nan")
            goal = goal_for(figure, peer) if peer else None
            verdict = ""
            if goal:
                op, bound = goal
                ok = ratio >= bound if op == ">=" else ratio <= bound
                verdict = f"{op}{bound:g} {'met' if ok else 'MISSED'}"
                if not ok:
                    missed.append(f"{figure} vs {peer}: {ratio:.2f} (goal {op}{bound:g})")
            lines.append(f"{figure:<{w}}  {units[figure]:>7}  {ours:>10.2f}  {peer or '-':>8}  "
                         f"{pv:>10.2f}  {ratio:>6.2f}  {verdict}")
    lines.append("")
    lines.append(f"medians of {ROUNDS} interleaved rounds; ratio = tarnbayd / peer; "
                 f"large file {BIG_MB} MiB, {FILES} small files, {CONNS} idle connections")
    lines.append("every round (tarnbayd | peers):")
    for figure, per in results.items():
        lines.append(f"  {figure}: " + " | ".join(
            f"{srv} " + " ".join(f"{v:.4g}" for v in vals) for srv, vals in per.items()))
    for n in notes:
        lines.append("note: " + n)
    if missed:
        lines.append("missed goals:")
        lines += ["  " + m for m in missed]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    binary = ENV.get("TB_BENCH_BINARY") or os.path.join(build, "src", "cmd", "tarnbayd")
    if not os.access(binary, os.X_OK):
        print(f"compare.py: no {binary}: build it first", file=sys.stderr)
        return 1
    here = os.path.dirname(os.path.abspath(__file__))
    work = tempfile.mkdtemp(prefix="tb-compare-", dir=ENV.get("TB_BENCH_TMP", "/tmp"))
    os.chmod(work, 0o755)
    files = os.path.join(work, "files")
    os.makedirs(files)
    uid, gid = S.ensure_user(files, set_home="ftp" in SUITES)
    try:
        make_file(os.path.join(files, "big.bin"), BIG_MB)
        make_file(os.path.join(files, "mid.bin"), PAR_MB)
        make_small(os.path.join(files, "small"), FILES)
        for root, dirs, fs in os.walk(files):
            for d in dirs:
                os.chown(os.path.join(root, d), uid, gid)
            for f in fs:
                os.chown(os.path.join(root, f), uid, gid)
        os.chown(files, uid, gid)

        if "ftp" in SUITES:
            prefix = None
            if shutil.which("vsftpd") is None and not os.path.exists("/usr/sbin/vsftpd"):
                notes.append("vsftpd missing: apt-get install vsftpd")
            try:
                prefix = os.path.join(build, "peers", "proftpd")
                subprocess.run([os.path.join(here, "fetch_proftpd.sh"), prefix], check=True)
            except subprocess.CalledProcessError:
                prefix = None
                notes.append("ProFTPD could not be fetched: no ProFTPD figures")
            ftp_suite(work, files, binary, prefix, uid, gid)
        if "sftp" in SUITES or "rtt" in SUITES:
            sftp_suite(work, files, binary, "rtt" in SUITES)
    finally:
        print(report(), flush=True)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
