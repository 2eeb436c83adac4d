#!/usr/bin/env python3
"""tesmar-sim --web against plain sockets, no browser: the server's workers
cannot be used up by pages or by connections that say nothing, a refused
WebSocket gets its 403, WebSocket frames follow RFC 6455 (fragmented
messages assembled, unmasked client frames refused, a close answered with a
close), and the summary counts
the updates the pages were sent; --web [::1]:PORT serves the page and its
WebSocket over IPv6.

usage: web_server_test.py TESMAR_SIM

Every wait is bounded in time; everything talks to 127.0.0.1 or ::1 only.
"""
import base64
import json
import os
import re
import socket
import struct
import sys
import tempfile
import time

from sim_process import check, failures, start_sim, stop

MAX_PAGES = 8   # web_front_end.cpp: kMaxPages


class Page:
    """A WebSocket client: the opening handshake, masked frames out, frames in."""

    def __init__(self, port, token, origin=None, host="127.0.0.1"):
        name = f"[{host}]" if ":" in host else host
        origin = origin or f"http://{name}:{port}"
        self.sock = socket.create_connection((host, port), timeout=5)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws?token={token} HTTP/1.1\r\nHost: {name}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: {origin}\r\n\r\n").encode())
        data = b""
        deadline = time.monotonic() + 5
        while b"\r\n\r\n" not in data and time.monotonic() < deadline:
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        head, _, self.buf = data.partition(b"\r\n\r\n")
        self.status = head.split(b"\r\n", 1)[0].decode(errors="replace")

    def accepted(self):
        return " 101 " in self.status + " "

    def send(self, opcode, payload, fin=True):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | opcode])
        head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def frame(self, deadline):
        """(opcode, payload), ('closed', b'') at the end of the connection, or None at the deadline."""
        while True:
            b = self.buf
            if len(b) >= 2:
                n, off = b[1] & 0x7F, 2
                if n == 126 and len(b) >= 4:
                    n, off = struct.unpack(">H", b[2:4])[0], 4
                elif n == 127 and len(b) >= 10:
                    n, off = struct.unpack(">Q", b[2:10])[0], 10
                if (b[1] & 0x7F < 126 or off > 2) and len(b) >= off + n:
                    self.buf = b[off + n:]
                    return b[0] & 0x0F, b[off:off + n]
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except OSError:
                return "closed", b""
            if not chunk:
                return "closed", b""
            self.buf += chunk

    def reply(self, seconds=5):
        """The next reply to a command, or None."""
        deadline = time.monotonic() + seconds
        while (f := self.frame(deadline)) is not None and f[0] == 1:
            m = json.loads(f[1])
            if m["type"] == "reply":
                return m
        return None

    def until_close(self, seconds=5):
        """The payload of the close frame that ends the connection, or None."""
        deadline = time.monotonic() + seconds
        while (f := self.frame(deadline)) is not None:
            if f[0] == 8:
                return f[1]
            if f[0] == "closed":
                return None
        return None

    def close(self):
        self.sock.close()


def http_status(port, path, seconds, host="127.0.0.1", half_close=False):
    """The status line of a GET, or '' when none comes in time. `half_close`:
    the client says it has nothing more to send, as some do."""
    name = f"[{host}]" if ":" in host else host
    try:
        with socket.create_connection((host, port), timeout=seconds) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {name}:{port}\r\nConnection: close\r\n\r\n".encode())
            if half_close:
                s.shutdown(socket.SHUT_WR)
            data = b""
            deadline = time.monotonic() + seconds
            while b"\r\n" not in data and time.monotonic() < deadline:
                chunk = s.recv(1024)
                if not chunk:
                    break
                data += chunk
            return data.split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError:
        return ""


def workers_and_limits(port, token):
    # Four pages and three connections that never say anything: the page's
    # files are still served at once.
    pages = [Page(port, token) for _ in range(4)]
    check(all(p.accepted() for p in pages), "four pages connect")
    idle = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(3)]
    check(" 200 " in http_status(port, f"/?token={token}", 3) + " ", "with 4 pages and 3 idle connections the page is served")
    check(" 200 " in http_status(port, f"/?token={token}", 3, half_close=True) + " ",
          "a client that half-closes after its request gets the answer")
    # Pages up to the limit, then a 403.
    pages += [Page(port, token) for _ in range(MAX_PAGES - 4)]
    check(all(p.accepted() for p in pages), f"{MAX_PAGES} pages connect")
    extra = Page(port, token)
    check(" 403 " in extra.status + " ", f"page {MAX_PAGES + 1} is refused with 403 ({extra.status or 'closed'})")
    extra.close()
    check(" 200 " in http_status(port, f"/?token={token}", 3) + " ", f"with {MAX_PAGES} pages the page is served")
    for s in idle:
        s.close()
    for p in pages:
        p.close()
    # Pages that left give their places back.
    deadline = time.monotonic() + 5
    again = None
    while time.monotonic() < deadline:
        again = Page(port, token)
        if again.accepted():
            break
        again.close()
        time.sleep(0.2)
    check(again is not None and again.accepted(), "a page connects again once the others have left")
    again.close()
    # Refused for another origin: an HTTP 403, not a silent close.
    evil = Page(port, token, origin="http://evil.example")
    check(" 403 " in evil.status + " ", f"a page from another origin gets 403 ({evil.status or 'closed'})")
    evil.close()


def frames(port, token):
    page = Page(port, token)
    check(page.accepted(), "a page connects")
    # A command in three fragments: text, continuation, continuation with FIN.
    page.send(1, b"pa", fin=False)
    page.send(0, b"u", fin=False)
    page.send(0, b"se")
    m = page.reply()
    check(m is not None and m["command"] == "pause" and m["ok"], f"a fragmented command arrives whole ({m})")
    page.send(1, b"run")
    m = page.reply()
    check(m is not None and m["command"] == "run" and m["ok"], f"the next command after it ({m})")
    # A continuation that continues nothing breaks the protocol: 1002.
    page.send(0, b"x")
    code = page.until_close()
    check(code is not None and code[:2] == struct.pack(">H", 1002), f"a stray continuation is closed with 1002 ({code})")
    page.close()
    # An unmasked frame from a client is refused: closed with 1002, and the
    # command in it is never carried out.
    page = Page(port, token)
    head = bytes([0x81, 5]) + b"pause"
    page.sock.sendall(head)
    deadline = time.monotonic() + 5
    replies, code = [], None
    while (f := page.frame(deadline)) is not None and f[0] != "closed":
        if f[0] == 8:
            code = f[1]
            break
        if f[0] == 1 and json.loads(f[1])["type"] == "reply":
            replies.append(json.loads(f[1]))
    check(code is not None and code[:2] == struct.pack(">H", 1002) and not replies,
          f"an unmasked frame is closed with 1002, unanswered ({code}, {replies})")
    page.close()
    # A close is answered with a close of the same status.
    page = Page(port, token)
    page.send(8, struct.pack(">H", 1001) + b"going away")
    code = page.until_close()
    check(code is not None and code[:2] == struct.pack(">H", 1001), f"a close is answered with its status ({code})")
    page.close()


def ipv6():
    """--web [::1]:0: the page, a refusal and a working WebSocket over IPv6."""
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        print("skipped IPv6: this machine has no ::1")
        return
    with tempfile.TemporaryDirectory() as workdir:
        proc, err, _, port, token = start_sim(sys.argv[1], workdir, web="[::1]:0")
        try:
            check(" 200 " in http_status(port, f"/?token={token}", 3, "::1") + " ", "[::1]: the page is served")
            check(" 403 " in http_status(port, "/", 3, "::1") + " ", "[::1]: without the token, 403")
            page = Page(port, token, host="::1")
            check(page.accepted(), f"[::1]: a page connects ({page.status or 'closed'})")
            page.send(1, b"pause")
            m = page.reply()
            check(m is not None and m["ok"], f"[::1]: a command is answered ({m})")
            page.close()
        finally:
            stop(proc)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as workdir:
        proc, err, _, port, token = start_sim(sys.argv[1], workdir)
        try:
            workers_and_limits(port, token)
            frames(port, token)
            # A page that stays a while gets updates, and they are counted.
            page = Page(port, token)
            deadline = time.monotonic() + 3
            updates = 0
            while (f := page.frame(deadline)) is not None and f[0] == 1:
                updates += json.loads(f[1])["type"] == "update"
            page.close()
            check(updates > 10, f"a page gets about 20 updates a second ({updates} in 3 s)")
        finally:
            stop(proc)
        err.seek(0)
        summary = err.read().decode(errors="replace")
        m = re.search(r"web: \d+ updates built \([0-9.]+ a second\), (\d+) sent", summary)
        check(m is not None and int(m.group(1)) >= updates, f"the summary counts the updates sent ({m and m.group(0)})")
    ipv6()
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
