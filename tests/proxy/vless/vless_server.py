#!/usr/bin/env python3
"""A VLESS server for tests, written from the wire format, standard library only.

  vless_server.py PORTFILE LOGFILE UUID [--fragment] [--response-version N]

Listens on 127.0.0.1 (port written to PORTFILE once listening). Each request header is checked
against UUID; a wrong one closes the connection without a reply. Targets must be on loopback.
  command 1 (TCP)  relays to the target, passing on half-closes both ways
  command 2 (UDP)  2-byte length frames <-> one UDP socket towards the target
  command 3 (mux)  XUDP: session-0 frames, New to the first target, Keep naming endpoints;
                   replies are Keep frames naming their source
One line per connection goes to LOGFILE: "cmd=C target=HOST:PORT addons=HEX header=HEX first=N"
(N: the size of the first read, header and first payload together; and for XUDP
"gid=HEX" and "to=HOST:PORT" per datagram), or "rejected uuid=HEX".
--fragment writes every reply in pieces of random size. --response-version answers with that
version byte instead of 0.
"""
import functools
import os
import random
import socket
import struct
import sys
import threading

sys.dont_write_bytecode = True  # no module cache left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from proxy_relay import log, loopback, relay_tcp, relay_udp, relay_xudp, serve_forever  # noqa: E402


class Conn:
    def __init__(self, sock, fragment):
        self.sock = sock
        self.fragment = fragment
        self.raw = bytearray()
        self.wlock = threading.Lock()

    def read_exact(self, n, keep=True):
        out = bytearray()
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        if keep:
            self.raw += out
        return bytes(out)

    def send(self, data):
        with self.wlock:
            if not self.fragment:
                self.sock.sendall(data)
                return
            i = 0
            while i < len(data):
                n = random.randint(1, 700)
                self.sock.sendall(data[i:i + n])
                i += n


def read_addr_port(c):
    port = struct.unpack(">H", c.read_exact(2))[0]
    atype = c.read_exact(1)[0]
    if atype == 1:
        host = socket.inet_ntop(socket.AF_INET, c.read_exact(4))
    elif atype == 3:
        host = socket.inet_ntop(socket.AF_INET6, c.read_exact(16))
    elif atype == 2:
        host = c.read_exact(c.read_exact(1)[0]).decode()
    else:
        raise ValueError("bad address type %d" % atype)
    return host, port


def serve(sock, logfile, uuid, fragment, version):
    c = Conn(sock, fragment)
    try:
        first = len(sock.recv(65536, socket.MSG_PEEK))
        if c.read_exact(1)[0] != 0:
            log(logfile, "bad version")
            return
        user = c.read_exact(16)
        if user != uuid:
            log(logfile, "rejected uuid=" + user.hex())
            return
        alen = c.read_exact(1)[0]
        addons = c.read_exact(alen)
        cmd = c.read_exact(1)[0]
        host, port = ("", 0)
        if cmd in (1, 2):
            host, port = read_addr_port(c)
        log(logfile, "cmd=%d target=%s:%d addons=%s header=%s first=%d" % (cmd, host, port, addons.hex(), c.raw.hex(), first))
        c.send(bytes([version, 0]))
        if cmd in (1, 2) and not loopback(host):
            return
        if cmd == 1:
            relay_tcp(host, port, lambda: c.sock.recv(65536), c.send, lambda: c.sock.shutdown(socket.SHUT_WR))
        elif cmd == 2:
            relay_udp(host, port, lambda: c.read_exact(struct.unpack(">H", c.read_exact(2, keep=False))[0], keep=False),
                      lambda d: c.send(struct.pack(">H", len(d)) + d))
        elif cmd == 3:
            relay_xudp(lambda n: c.read_exact(n, keep=False), c.send, lambda line: log(logfile, line))
    except (EOFError, OSError, ValueError) as e:
        log(logfile, "error %r" % e)
    finally:
        sock.close()


def main():
    args = sys.argv[1:]
    fragment = "--fragment" in args
    version = 0
    if "--response-version" in args:
        version = int(args[args.index("--response-version") + 1])
    portfile, logfile, uuid = args[0], args[1], bytes.fromhex(args[2].replace("-", ""))
    serve_forever(portfile, functools.partial(serve, logfile=logfile, uuid=uuid, fragment=fragment, version=version))


if __name__ == "__main__":
    main()
