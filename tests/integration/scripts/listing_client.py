"""Python clients for listing_test.cc (run as /usr/bin/python3).

  listing_client.py ftp PORT USER PASSWORD FOLDER
      prints the folder as ftplib sees it through NLST, MLSD and LIST, one
      block per command: "== NLST", then "name" lines; "== MLSD" and
      "== LIST", then "name<TAB>size" lines.
  listing_client.py sftp PORT USER PASSWORD FOLDER
      prints "== READDIR" and "name<TAB>size" lines from paramiko.
  listing_client.py limits PORT USER PASSWORD
      a client that breaks the SFTP limits from 127.0.0.2 while an honest
      one on 127.0.0.3 logs in and moves a file; exits non-zero when the
      hostile client was not refused or the honest one failed.
"""

import ftplib
import hashlib
import os
import socket
import struct
import sys
import threading
import time

import paramiko


def ftp_listing(port, user, password, folder):
    c = ftplib.FTP()
    c.connect("127.0.0.1", port, timeout=60)
    c.login(user, password)
    print("== NLST")
    for name in c.nlst(folder):
        print(name)
    print("== MLSD")
    for name, facts in c.mlsd(folder):
        print("%s\t%s" % (name, facts.get("size", "-") if facts["type"] == "file" else "dir"))
    print("== LIST")
    lines = []
    c.retrlines("LIST " + folder, lines.append)
    for line in lines:
        f = line.split(None, 8)
        print("%s\t%s" % (f[8], f[4] if not line.startswith("d") else "dir"))
    c.quit()


def transport(port, source):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    t = paramiko.Transport(sock)
    return t


def sftp_listing(port, user, password, folder):
    t = transport(port, "127.0.0.1")
    t.connect(username=user, password=password)
    s = paramiko.SFTPClient.from_transport(t)
    print("== READDIR")
    for a in s.listdir_attr(folder):
        print("%s\t%s" % (a.filename, "dir" if a.st_mode & 0o40000 else a.st_size))
    t.close()


def frame(ptype, body):
    return struct.pack(">IB", len(body) + 1, ptype) + body


def sstr(b):
    return struct.pack(">I", len(b)) + b


class PausableSocket:
    """A socket whose reads can be stopped: the server's replies then back
    up as with a client that never reads them."""

    def __init__(self, sock):
        self._s = sock
        self.reading = threading.Event()
        self.reading.set()

    def recv(self, n):
        while not self.reading.wait(0.2):
            pass
        return self._s.recv(n)

    def __getattr__(self, name):
        return getattr(self._s, name)


def read_frame(ch):
    data = b""
    while len(data) < 4:
        data += ch.recv(4 - len(data))
    (n,) = struct.unpack(">I", data[:4])
    body = b""
    while len(body) < n:
        body += ch.recv(n - len(body))
    return body


def honest(port, user, password, result):
    """Logs in from 127.0.0.3 and moves 4 MiB up and back down."""
    try:
        t = transport(port, "127.0.0.3")
        t.connect(username=user, password=password)
        s = paramiko.SFTPClient.from_transport(t)
        data = os.urandom(4 << 20)
        with s.open("/honest.bin", "wb") as f:
            f.write(data)
        with s.open("/honest.bin", "rb") as f:
            back = f.read()
        t.close()
        result["honest"] = hashlib.sha256(back).digest() == hashlib.sha256(data).digest()
    except Exception as e:  # reported below
        result["honest"] = repr(e)


def limits(port, user, password):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.0.0.2", 0))
    sock = PausableSocket(raw)
    t = paramiko.Transport(sock)
    t.connect(username=user, password=password)
    ok = True

    # Session channels beyond the limit are refused, with the reason code
    # the client shows ("administratively prohibited").
    chans, refusal = [], None
    for _ in range(6):
        try:
            ch = t.open_session(window_size=(1 << 31) - 1)
        except paramiko.ChannelException as e:
            refusal = e
            break
        chans.append(ch)
    print("channels granted: %d, refusal: %r" % (len(chans), refusal))
    if refusal is None or refusal.code != 1 or len(chans) != 2:
        ok = False

    # An honest client on another address works meanwhile.
    result = {}
    h = threading.Thread(target=honest, args=(port, user, password, result))
    h.start()

    # The hostile client asks for data it never reads, then goes on sending
    # past the window it was given: the server must end the connection
    # rather than buffer.
    ch = chans[0]
    ch.invoke_subsystem("sftp")
    ch.sendall(frame(1, struct.pack(">I", 3)))
    read_frame(ch)
    ch.sendall(frame(3, struct.pack(">I", 1) + sstr(b"/big.bin") + struct.pack(">II", 1, 0)))
    reply = read_frame(ch)
    handle = reply[9:9 + struct.unpack(">I", reply[5:9])[0]]
    sock.reading.clear()
    req = b"".join(frame(5, struct.pack(">I", 100 + i) + sstr(handle) + struct.pack(">QI", 0, 32768))
                   for i in range(500))
    sent = 0
    end = time.monotonic() + 60
    while t.is_active() and sent < (64 << 20) and time.monotonic() < end:
        m = paramiko.Message()
        m.add_byte(paramiko.common.cMSG_CHANNEL_DATA)
        m.add_int(ch.remote_chanid)
        m.add_string(req[:30000])
        try:
            t._send_user_message(m)
        except Exception:
            break
        sent += 30000
    # Let the transport take in the server's disconnect.
    sock.reading.set()
    deadline = time.monotonic() + 30
    while t.is_active() and time.monotonic() < deadline:
        time.sleep(0.1)
    print("sent past the window: %d bytes; connection still open: %s" % (sent, t.is_active()))
    if t.is_active():
        ok = False
    t.close()

    h.join(120)
    print("honest client: %r" % result.get("honest"))
    if result.get("honest") is not True:
        ok = False
    return 0 if ok else 1


def main():
    mode, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if mode == "ftp":
        ftp_listing(port, user, password, sys.argv[5])
    elif mode == "sftp":
        sftp_listing(port, user, password, sys.argv[5])
    elif mode == "limits":
        return limits(port, user, password)
    return 0


if __name__ == "__main__":
    sys.exit(main())
