"""Scenarios a paramiko client runs against the test SFTP server.

Usage: paramiko_client.py SCENARIO PORT ROOT
Exits 0 when every check passed; prints what failed otherwise.
"""
import errno
import io
import os
import socket
import sys
import time

import paramiko

USER, PASSWORD = os.environ.get("TB_USER", "alice"), "s3cret"


def transport(port):
    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=10)
    return t


def login(port):
    t = transport(port)
    t.auth_password(USER, PASSWORD)
    assert t.is_authenticated()
    return t


def expect_ioerror(fn, want_errno=None, want_text=None):
    try:
        fn()
    except IOError as e:
        if want_errno is not None:
            assert e.errno == want_errno, (e.errno, e)
        if want_text is not None:
            assert want_text in str(e), e
        return
    raise AssertionError("no error")


def statuses(port, root):
    t = login(port)
    assert t.remote_version == "SSH-2.0-tarnbay", t.remote_version
    s = paramiko.SFTPClient.from_transport(t)
    expect_ioerror(lambda: s.open("/missing.txt", "r"), errno.ENOENT)
    expect_ioerror(lambda: s.stat("/nope"), errno.ENOENT)
    expect_ioerror(lambda: s.remove("/nope"), errno.ENOENT)
    with s.open("/a.txt", "w") as f:
        f.write(b"alpha")
    with s.open("/b.txt", "w") as f:
        f.write(b"beta")
    # A plain rename onto an existing name is a failure (status 4).
    try:
        s.rename("/a.txt", "/b.txt")
        raise AssertionError("rename replaced the target")
    except IOError as e:
        assert e.errno is None, e
    s.posix_rename("/a.txt", "/b.txt")
    assert open(os.path.join(root, "b.txt"), "rb").read() == b"alpha"
    expect_ioerror(lambda: s.symlink("/b.txt", "/link"), want_text="operation unsupported")
    expect_ioerror(lambda: s.readlink("/b.txt"), want_text="operation unsupported")
    # Exclusive create of an existing file fails; "w" truncates.
    expect_ioerror(lambda: s.open("/b.txt", "x"))
    with s.open("/b.txt", "w") as f:
        f.write(b"new")
    assert open(os.path.join(root, "b.txt"), "rb").read() == b"new"
    # Read and write on one handle.
    with s.open("/b.txt", "r+") as f:
        f.seek(1)
        f.write(b"E")
        f.seek(0)
        assert f.read() == b"nEw"
    # Append lands at the end whatever offset the client sends.
    with s.open("/b.txt", "a") as f:
        f.seek(0)
        f.write(b"+tail")
    assert open(os.path.join(root, "b.txt"), "rb").read() == b"nEw+tail"
    # Setstat: size, mode and times in one request.
    s.truncate("/b.txt", 2)
    s.chmod("/b.txt", 0o600)
    s.utime("/b.txt", (1000000000, 1200000000))
    st = s.stat("/b.txt")
    assert st.st_size == 2 and (st.st_mode & 0o777) == 0o600 and st.st_mtime == 1200000000, st
    s.mkdir("/d")
    assert s.listdir("/") == ["b.txt", "d"], s.listdir("/")
    assert s.normalize("d/../d/./") == "/d"
    s.rmdir("/d")
    t.close()


def channels(port, root):
    t = login(port)
    # A shell, a command or a terminal is refused; the connection can still
    # run sftp. (paramiko closes a channel whose request failed.)
    for req in ("exec", "shell", "pty"):
        ch = t.open_session()
        try:
            {"exec": lambda: ch.exec_command("ls"), "shell": ch.invoke_shell, "pty": ch.get_pty}[req]()
            raise AssertionError(req + " accepted")
        except paramiko.SSHException:
            pass
    ch = t.open_session()
    ch.invoke_subsystem("sftp")
    s = paramiko.SFTPClient(ch)
    with s.open("/keep.txt", "w") as f:
        f.write(b"kept")
    f = s.open("/keep.txt", "r")
    # A second subsystem request on this channel does not restart the
    # session: the open handle stays valid. (Sent without a wanted reply:
    # paramiko closes a channel whose request was refused.)
    m = paramiko.Message()
    m.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
    m.add_int(ch.remote_chanid)
    m.add_string("subsystem")
    m.add_boolean(False)
    m.add_string("sftp")
    t._send_user_message(m)
    assert f.read() == b"kept"
    f.close()
    s.listdir("/")
    # Another subsystem on a fresh channel is refused.
    ch2 = t.open_session()
    try:
        ch2.invoke_subsystem("netconf")
        raise AssertionError("netconf accepted")
    except paramiko.SSHException:
        pass
    # Port forwarding in both directions is refused.
    try:
        t.request_port_forward("127.0.0.1", 0)
        raise AssertionError("forward accepted")
    except paramiko.SSHException:
        pass
    try:
        t.open_channel("direct-tcpip", ("127.0.0.1", 22), ("127.0.0.1", 5555))
        raise AssertionError("direct-tcpip accepted")
    except paramiko.ChannelException:
        pass
    # A global request with a wanted reply is answered no.
    assert t.global_request("foo@example.com", wait=True) is None
    # Public keys are not a way in: only password may continue.
    t2 = transport(port)
    try:
        t2.auth_publickey(USER, paramiko.Ed25519Key.from_private_key_file(sys.argv[4]))
        raise AssertionError("public key accepted")
    except paramiko.BadAuthenticationType as e:
        assert e.allowed_types == ["password"], e.allowed_types
    except paramiko.AuthenticationException:
        pass
    t2.close()
    s.close()
    t.close()


def bad_passwords(port, root):
    t = transport(port)
    for i in range(3):
        try:
            t.auth_password(USER, "wrong%d" % i)
            raise AssertionError("wrong password accepted")
        except paramiko.AuthenticationException:
            pass
        except (paramiko.SSHException, EOFError):
            assert i == 2, i
    deadline = time.time() + 5
    while t.is_active() and time.time() < deadline:
        time.sleep(0.05)
    assert not t.is_active(), "still connected after three failures"


def keepalive_answered(port, root):
    t = login(port)
    s = paramiko.SFTPClient.from_transport(t)
    s.listdir("/")
    time.sleep(float(os.environ.get("TB_WAIT", "2")))
    assert t.is_active()
    s.listdir("/")
    t.close()


def idle(port, root):
    t = login(port)
    s = paramiko.SFTPClient.from_transport(t)
    s.listdir("/")
    deadline = time.time() + 10
    while t.is_active() and time.time() < deadline:
        time.sleep(0.05)
    assert not t.is_active(), "idle connection still open"


def hold(port, root):
    # Connects N clients, says "ready", then waits until the server closed
    # them all.
    n = int(os.environ.get("TB_CLIENTS", "10"))
    ts = []
    for _ in range(n):
        t = login(port)
        paramiko.SFTPClient.from_transport(t).listdir("/")
        ts.append(t)
    print("ready", flush=True)
    deadline = time.time() + 30
    while any(t.is_active() for t in ts) and time.time() < deadline:
        time.sleep(0.05)
    assert not any(t.is_active() for t in ts), "clients still connected"


def fe_basic(port, root):
    t = login(port)
    s = paramiko.SFTPClient.from_transport(t)
    with s.open("/up.txt", "w") as f:
        f.write(b"hello")
    with s.open("/up.txt", "r") as f:
        assert f.read() == b"hello"
    assert "up.txt" in s.listdir("/")
    expect_ioerror(lambda: s.open("/nul", "w"), errno.EACCES)
    expect_ioerror(lambda: s.stat("/missing"), errno.ENOENT)
    s.close()
    t.close()


def fe_reasons(port, root):
    # Failures that say why in the status text, and the disk figures of
    # statvfs@openssh.com in OpenSSH's order.
    t = login(port)
    s = paramiko.SFTPClient.from_transport(t)
    for name in ("a.txt", "b.txt"):
        with s.open("/" + name, "w") as f:
            f.write(name.encode())
    expect_ioerror(lambda: s.rename("/a.txt", "/b.txt"), want_text="the new name is already taken")
    s.mkdir("/full")
    s.mkdir("/full/inner")
    expect_ioerror(lambda: s.rmdir("/full"), want_text="the folder is not empty")
    assert s.listdir("/full") == ["inner"]
    kind, msg = s._request(paramiko.sftp.CMD_EXTENDED, "statvfs@openssh.com", "/full")
    assert kind == paramiko.sftp.CMD_EXTENDED_REPLY, kind
    got = [msg.get_int64() for _ in range(11)]
    want = os.statvfs(os.path.join(root, "full"))
    assert got[0] == want.f_bsize and got[1] == want.f_frsize and got[2] == want.f_blocks, got
    assert got[5] == want.f_files and got[10] == want.f_namemax, got
    # Free space moves while the test runs; it cannot exceed the disk.
    assert 0 < got[4] <= got[3] <= got[2], got
    expect_ioerror(lambda: s._request(paramiko.sftp.CMD_EXTENDED, "statvfs@openssh.com", "/missing"), errno.ENOENT)
    s.close()
    t.close()


def fe_nodelete(port, root):
    # An account with read, write and list but without delete.
    t = login(port)
    s = paramiko.SFTPClient.from_transport(t)
    for name in ("a.txt", "b.txt"):
        with s.open("/" + name, "w") as f:
            f.write(b"12345")
    try:
        s.rename("/a.txt", "/b.txt")
        raise AssertionError("rename replaced the target")
    except IOError as e:
        assert e.errno is None, e  # plain failure
    expect_ioerror(lambda: s.posix_rename("/a.txt", "/b.txt"), errno.EACCES)
    before = s.stat("/b.txt").st_mtime
    attrs = paramiko.SFTPAttributes()
    attrs.st_size = 1
    attrs.st_atime, attrs.st_mtime = 1000000000, 1000000000
    expect_ioerror(lambda: s._request(paramiko.sftp.CMD_SETSTAT, "/b.txt", attrs), errno.EACCES)
    st = s.stat("/b.txt")
    assert st.st_size == 5 and st.st_mtime == before, st
    # Overwriting an existing file needs delete; appending does not.
    expect_ioerror(lambda: s.open("/b.txt", "w"), errno.EACCES)
    with s.open("/b.txt", "a") as f:
        f.write(b"678")
    assert s.stat("/b.txt").st_size == 8
    # An open without truncation may add bytes at or past the end the file
    # had, but never write over the bytes it held.
    f = s.open("/b.txt", "r+")
    f.seek(3)
    expect_ioerror(lambda: (f.write(b"XX"), f.flush()), errno.EACCES)
    f.seek(8)
    f.write(b"9")
    f.flush()
    f.close()
    with s.open("/b.txt", "r") as f:
        assert f.read() == b"123456789"
    s.close()
    t.close()


def tiny_packets(port, root):
    # A client that takes only tiny data packets is refused before anything
    # is sent to it (10 bytes would make libssh queue empty packets for
    # ever), whatever size it names below the floor; the server serves on.
    with open(os.path.join(root, "f.bin"), "wb") as f:
        f.write(os.urandom(64 * 1024))
    for size in (10, 11, 200, 1000):
        t = login(port)
        t._sanitize_packet_size = lambda x: x
        ch = t.open_session(max_packet_size=size)
        try:
            ch.invoke_subsystem("sftp")
            paramiko.SFTPClient(ch).listdir("/")
            raise AssertionError("sftp served with packets of %d bytes" % size)
        except (paramiko.SSHException, EOFError, OSError):
            pass
        deadline = time.time() + 10
        while t.is_active() and time.time() < deadline:
            time.sleep(0.05)
        assert not t.is_active(), "connection kept with packets of %d bytes" % size
        t.close()
    t = login(port)
    s = paramiko.SFTPClient.from_transport(t)
    assert len(s.open("/f.bin").read()) == 64 * 1024
    t.close()


def fe_banned(port, root):
    # The second connection is made before the ban (the guard refuses new
    # connections of a banned address outright); its password is then not
    # even checked.
    t2 = transport(port)
    t = transport(port)
    try:
        t.auth_password(USER, "wrong")
        raise AssertionError("wrong password accepted")
    except paramiko.AuthenticationException:
        pass
    t.close()
    try:
        t2.auth_password(USER, PASSWORD)
        raise AssertionError("banned address let in")
    except paramiko.AuthenticationException:
        pass
    t2.close()


def load_key(path):
    for cls in (paramiko.Ed25519Key, paramiko.ECDSAKey, paramiko.RSAKey):
        try:
            return cls.from_private_key_file(path)
        except (paramiko.SSHException, ValueError):
            continue
    raise AssertionError("cannot read " + path)


def fe_key(port, root):
    # A key the account does not list is refused and the same connection
    # goes on to the listed one (paramiko signs at once, without a probe).
    t = transport(port)
    try:
        t.auth_publickey(USER, load_key(os.environ["TB_OTHER_KEY"]))
        raise AssertionError("unlisted key accepted")
    except paramiko.BadAuthenticationType as e:
        raise AssertionError("publickey not offered: %s" % e.allowed_types)
    except paramiko.AuthenticationException:
        pass
    t.auth_publickey(USER, load_key(os.environ["TB_KEY"]))
    assert t.is_authenticated()
    s = paramiko.SFTPClient.from_transport(t)
    with s.open("/by-key.txt", "w") as f:
        f.write(b"key")
    s.close()
    t.close()


def fe_many_keys(port, root):
    # Keys the account does not list cost no failure each, but a client
    # that goes on offering them is cut off.
    t = transport(port)
    refused = 0
    for _ in range(40):
        try:
            t.auth_publickey(USER, paramiko.ECDSAKey.generate())
            raise AssertionError("unlisted key accepted")
        except (paramiko.SSHException, EOFError, OSError):
            if not t.is_active():
                break
            refused += 1
    # The server ends the connection right after its 16th refusal, which
    # the client may notice before or after reading that refusal (as the
    # end of the stream, or as a reset when its next request was unread).
    assert 15 <= refused <= 16, "cut off after %d keys" % refused
    assert not t.is_active(), "still connected"
    t.close()


def fe_rsa_sha1(port, root):
    key = load_key(os.environ["TB_KEY"])  # a listed RSA key
    sha1_only = {"pubkeys": ["rsa-sha2-512", "rsa-sha2-256"]}
    # The server names the RSA signatures it takes (server-sig-algs), and
    # SHA-1 is not one: such a client finds no agreement.
    t = paramiko.Transport(("127.0.0.1", port), disabled_algorithms=sha1_only)
    t.start_client(timeout=10)
    try:
        t.auth_publickey(USER, key)
        raise AssertionError("agreed on SHA-1")
    except paramiko.SSHException as e:
        assert "agree" in str(e), e
    t.close()
    # A client that does not read that list signs with SHA-1 all the same:
    # refused, and the connection ends.
    t = paramiko.Transport(("127.0.0.1", port), disabled_algorithms=sha1_only)
    t._handler_table = dict(t._handler_table)
    t._handler_table[paramiko.common.MSG_EXT_INFO] = lambda self, m: None
    t.start_client(timeout=10)
    refused_and_cut_off(t, key, "a SHA-1 signature")


def refused_and_cut_off(t, key, what):
    # The key login fails and the server ends the connection by itself.
    try:
        t.auth_publickey(USER, key)
        raise AssertionError(what + " accepted")
    except (paramiko.SSHException, EOFError, OSError):
        pass
    deadline = time.time() + 30
    while t.is_active() and time.time() < deadline:
        time.sleep(0.05)
    assert not t.is_active(), "still connected after " + what
    t.close()


def fe_bad_signature(port, root):
    # The listed key, signed by another one: the signature does not verify.
    key = load_key(os.environ["TB_KEY"])
    key.sign_ssh_data = load_key(os.environ["TB_OTHER_KEY"]).sign_ssh_data
    t = transport(port)
    refused_and_cut_off(t, key, "a wrong signature")


def long_link(port, root):
    # 25 ms each way through a relay that holds every byte; the relay does
    # not limit what is in flight, so the channel windows do.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "peers"))
    from delayproxy import DelayProxy
    proxy = DelayProxy(port, 25)
    # The largest window the server ever gave this client: the server's
    # default window is 1,280,000 bytes.
    most = [0]
    table = paramiko.Transport._channel_handler_table
    adjust = table[paramiko.common.MSG_CHANNEL_WINDOW_ADJUST]

    def spy(self, m):
        adjust(self, m)
        most[0] = max(most[0], self.out_window_size)
    table[paramiko.common.MSG_CHANNEL_WINDOW_ADJUST] = spy
    data = os.urandom(24 << 20)
    t = login(proxy.port)
    s = paramiko.SFTPClient.from_transport(t)
    s.putfo(io.BytesIO(data), "/up.bin")
    with open(os.path.join(root, "up.bin"), "rb") as f:
        assert f.read() == data, "upload arrived changed"
    assert most[0] > 1600000, f"window never grew: at most {most[0]} bytes"
    got = io.BytesIO()
    s.getfo("/up.bin", got)
    assert got.getvalue() == data, "download arrived changed"
    t.close()
    proxy.close()
    print(f"largest window {most[0]}", flush=True)


if __name__ == "__main__":
    globals()[sys.argv[1]](int(sys.argv[2]), sys.argv[3])
    print("ok", flush=True)
