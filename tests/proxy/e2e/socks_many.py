#!/usr/bin/env python3
"""Holds N SOCKS 5 connections open at once, then asks an HTTP GET on each.

  socks_many.py PROXYPORT TARGETPORT N PATH

All N CONNECTs are answered before the first request leaves, so the proxy carries N
connections at the same time. Prints "ok N" when every answer carries a 200 status.
"""
import selectors
import socket
import struct
import sys


def main(argv):
    proxy, target, n, path = int(argv[0]), int(argv[1]), int(argv[2]), argv[3]
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", proxy), timeout=60)
        s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target))
        conns.append(s)
    for s in conns:
        got = b""
        while len(got) < 12:
            chunk = s.recv(12 - len(got))
            assert chunk, "closed during the handshake"
            got += chunk
        assert got[:2] == b"\x05\x00" and got[3] == 0, got
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode()
    for s in conns:
        s.sendall(request)
    ok = 0
    sel = selectors.DefaultSelector()
    answers = {}
    for s in conns:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        answers[s] = b""
    left = len(conns)
    while left:
        events = sel.select(timeout=120)
        assert events, "no answer within 120 s"
        for key, _ in events:
            data = key.fileobj.recv(65536)
            if data:
                answers[key.fileobj] += data
                continue
            sel.unregister(key.fileobj)
            left -= 1
            if answers[key.fileobj].startswith(b"HTTP/1.1 200 "):
                ok += 1
    print("ok", ok)
    return 0 if ok == n else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
