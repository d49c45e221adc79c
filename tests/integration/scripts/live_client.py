"""A client of the running program that stays while configurations are
saved around it.

Usage: live_client.py download PROTO PORT USER PASSWORD PATH HOLD
       live_client.py idle PROTO PORT USER PASSWORD
  download  fetches PATH over "ftp" (ftplib) or "sftp" (paramiko) from
            127.0.0.1:PORT, a little at a time while the file HOLD exists and
            at full speed once it is gone; prints {"bytes": n, "sha256": hex}
  idle      logs in and asks for nothing but NOOPs (FTP) or keep-alives (SFTP)
            until the server ends the session; prints {"closed": reason}

Exits 1 with {"error": text} when the transfer breaks.
"""
import ftplib
import hashlib
import json
import os
import sys
import time

import paramiko

HOST = "127.0.0.1"
CHUNK = 8192


def pace(hold):
    if os.path.exists(hold):
        time.sleep(0.05)


def ftp_login(port, user, password):
    ftp = ftplib.FTP()
    ftp.connect(HOST, port, timeout=60)
    ftp.login(user, password)
    return ftp


def sftp_login(port, user, password):
    t = paramiko.Transport((HOST, port))
    t.connect(username=user, password=password)
    return t, paramiko.SFTPClient.from_transport(t)


def download(proto, port, user, password, path, hold):
    digest, n = hashlib.sha256(), 0
    if proto == "ftp":
        ftp = ftp_login(port, user, password)
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR " + path)
        while True:
            data = conn.recv(CHUNK)
            if not data:
                break
            digest.update(data)
            n += len(data)
            pace(hold)
        conn.close()
        ftp.voidresp()
        ftp.quit()
    else:
        t, s = sftp_login(port, user, password)
        with s.open(path, "rb") as f:
            while True:
                data = f.read(CHUNK)
                if not data:
                    break
                digest.update(data)
                n += len(data)
                pace(hold)
        t.close()
    return {"bytes": n, "sha256": digest.hexdigest()}


def idle(proto, port, user, password):
    if proto == "ftp":
        ftp = ftp_login(port, user, password)
        while True:
            try:
                ftp.voidcmd("NOOP")
            except (EOFError, OSError, ftplib.Error) as e:
                return {"closed": str(e) or type(e).__name__}
            time.sleep(0.1)
    t, _ = sftp_login(port, user, password)
    while t.is_active():
        time.sleep(0.1)
    return {"closed": "transport ended"}


def main():
    mode, proto, port, user, password = sys.argv[1:6]
    try:
        if mode == "download":
            out = download(proto, int(port), user, password, sys.argv[6], sys.argv[7])
        else:
            out = idle(proto, int(port), user, password)
    except Exception as e:  # the test judges what broke
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}))
        return 1
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
