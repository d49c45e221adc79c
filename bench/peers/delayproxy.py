"""A TCP relay on 127.0.0.1 that holds every byte for a fixed time in each
direction: stands in for `tc netem delay` where the kernel has no netem.
Each direction is a reader thread and a writer thread with an unbounded
queue between them (it holds at most delay x rate bytes), so the relay
never closes a window of its own: what limits a transfer through it is the
end points' flow control (the SSH channel window, the SFTP requests in
flight), as across a long link.

Usage (also importable as DelayProxy): delayproxy.py TARGET_PORT ONE_WAY_MS
prints the listening port and relays until killed.
"""

import collections
import socket
import sys
import threading
import time


class _Pipe:
    def __init__(self, src, dst, delay):
        self.src, self.dst, self.delay = src, dst, delay
        self.q = collections.deque()
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._write, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.src.recv(1 << 18)
            except OSError:
                data = b""
            with self.cv:
                self.q.append((time.monotonic() + self.delay, data))
                self.cv.notify()
            if not data:
                return

    def _write(self):
        while True:
            with self.cv:
                while not self.q:
                    self.cv.wait()
                due, data = self.q.popleft()
                # Join what is already due so a fast stream is written in
                # large pieces.
                parts = [data]
                while data and self.q and self.q[0][0] <= due and self.q[0][1] and sum(map(len, parts)) < (1 << 20):
                    parts.append(self.q.popleft()[1])
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not data:
                try:
                    self.dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                self.dst.sendall(b"".join(parts))
            except OSError:
                try:
                    self.src.shutdown(socket.SHUT_RD)
                except OSError:
                    pass
                return


class DelayProxy:
    def __init__(self, target_port, one_way_ms):
        self.target = target_port
        self.delay = one_way_ms / 1000.0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target), timeout=10)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            _Pipe(client, upstream, self.delay)
            _Pipe(upstream, client, self.delay)

    def close(self):
        self.sock.close()


if __name__ == "__main__":
    p = DelayProxy(int(sys.argv[1]), float(sys.argv[2]))
    print(p.port, flush=True)
    threading.Event().wait()
