"""Descriptor load against the running program: a hostile account on
127.0.0.2 takes every handle and connection it can get, and while it holds
them an honest client on 127.0.0.3 logs in and transfers over SFTP and FTP,
writes enough events to rotate the activity log, and the administration API
answers and saves a configuration.

Usage: descriptor_load.py SETTINGS_JSON
  SETTINGS  {"sftp": port, "ftp": port, "admin": port, "token": full-scope
             API token, "user", "password", "pid": the server's process id}

Prints one JSON object with what happened; the test judges it.
"""
import ftplib
import io
import json
import os
import socket
import sys
import time
import urllib.request

import paramiko

HOSTILE = "127.0.0.2"
HONEST = "127.0.0.3"


def connect(cfg, source):
    sock = socket.create_connection(("127.0.0.1", cfg["sftp"]), timeout=30, source_address=(source, 0))
    t = paramiko.Transport(sock)
    t.connect(username=cfg["user"], password=cfg["password"])
    return t, paramiko.SFTPClient.from_transport(t)


def hog(cfg, limit=200):
    """One connection opening handles until refused: (transport, sftp, handles, refusal text)."""
    t, s = connect(cfg, HOSTILE)
    files = []
    refusal = None
    for i in range(limit):
        try:
            files.append(s.open("/hog.bin", "r"))
        except IOError as e:
            refusal = str(e)
            break
    return t, s, files, refusal


def raw_until_refused(cfg, limit=40):
    """Plain TCP connections until the server closes one without a banner."""
    held, refused = [], 0
    for _ in range(limit):
        c = socket.create_connection(("127.0.0.1", cfg["sftp"]), timeout=10, source_address=(HOSTILE, 0))
        try:
            banner = c.recv(64)
        except ConnectionResetError:
            banner = b""
        if banner.startswith(b"SSH-"):
            held.append(c)
        else:
            c.close()
            refused += 1
            break
    return held, refused


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def honest_sftp(cfg):
    t, s = connect(cfg, HONEST)
    data = os.urandom(300 * 1024)
    with s.open("/honest.bin", "w") as f:
        f.write(data)
    with s.open("/honest.bin", "r") as f:
        back = f.read()
    ok = back == data
    return t, s, ok


def honest_ftp(cfg):
    ftp = ftplib.FTP(timeout=30, source_address=(HONEST, 0))
    ftp.connect("127.0.0.1", cfg["ftp"])
    ftp.login(cfg["user"], cfg["password"])
    data = os.urandom(200 * 1024)
    ftp.storbinary("STOR honest-ftp.bin", io.BytesIO(data))
    out = io.BytesIO()
    ftp.retrbinary("RETR honest-ftp.bin", out.write)
    ftp.quit()
    return out.getvalue() == data


def churn(s, want_bytes):
    """Makes and removes a folder with a long path until the events logged
    for it add up to want_bytes."""
    parts = ["d" * 200 + str(i) for i in range(15)]
    path = ""
    for p in parts[:-1]:
        path += "/" + p
        s.mkdir(path)
    leaf = path + "/" + parts[-1]
    written = 0
    while written < want_bytes:
        s.mkdir(leaf)
        s.rmdir(leaf)
        written += 2 * (len(leaf) + 150)


def api(cfg, method, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (cfg["admin"], path), method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Authorization": "Bearer " + cfg["token"],
                                          "Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")


def main():
    cfg = json.load(open(sys.argv[1]))
    pid = cfg["pid"]
    out = {"fds_at_start": open_fds(pid)}

    # One connection up to its budget, then more until the process refuses.
    hogs = [hog(cfg)]
    out["first_handles"] = len(hogs[0][2])
    out["first_refusal"] = hogs[0][3]
    for _ in range(3):
        hogs.append(hog(cfg))
    out["more_handles"] = [len(h[2]) for h in hogs[1:]]
    out["more_refusals"] = [h[3] for h in hogs[1:]]
    raw, refused = raw_until_refused(cfg)
    out["raw_admitted"] = len(raw)
    out["raw_refused"] = refused
    out["fds_held"] = open_fds(pid)

    # Everything held: the server idles, it does not spin.
    before = cpu_seconds(pid)
    time.sleep(1.0)
    out["idle_cpu"] = cpu_seconds(pid) - before

    t, s, ok = honest_sftp(cfg)
    out["honest_sftp"] = ok
    out["honest_ftp"] = honest_ftp(cfg)
    churn(s, 1200 * 1024)
    s.close()
    t.close()

    status, _ = api(cfg, "GET", "/api/status")
    out["status_code"] = status
    code, conf = api(cfg, "GET", "/api/config")
    out["config_get"] = code
    if code == 200:
        conf["security"]["max_upload_mb"] = 7
        code, answer = api(cfg, "PUT", "/api/config", conf)
        out["config_put"] = code
        if code != 200:
            out["config_put_answer"] = answer

    for t, s, files, _ in hogs:
        for f in files:
            f.close()
        t.close()
    for c in raw:
        c.close()
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
