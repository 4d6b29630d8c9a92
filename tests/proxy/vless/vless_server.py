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
import ipaddress
import os
import random
import socket
import struct
import sys
import threading

LOG_LOCK = threading.Lock()


def log(path, line):
    with LOG_LOCK:
        with open(path, "a") as f:
            f.write(line + "\n")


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


def parse_addr_port(b, i):
    port = struct.unpack(">H", b[i:i + 2])[0]
    atype = b[i + 2]
    i += 3
    if atype == 1:
        return socket.inet_ntop(socket.AF_INET, b[i:i + 4]), port, i + 4
    if atype == 3:
        return socket.inet_ntop(socket.AF_INET6, b[i:i + 16]), port, i + 16
    n = b[i]
    return b[i + 1:i + 1 + n].decode(), port, i + 1 + n


def encode_addr_port(host, port):
    try:
        ip = ipaddress.ip_address(host)
        return struct.pack(">H", port) + (b"\x01" if ip.version == 4 else b"\x03") + ip.packed
    except ValueError:
        return struct.pack(">HB", port, 2) + bytes([len(host)]) + host.encode()


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def relay_tcp(c, host, port):
    up = socket.create_connection((host, port), timeout=30)
    up.settimeout(None)

    def down():
        try:
            while True:
                d = up.recv(65536)
                if not d:
                    break
                c.send(d)
        except OSError:
            pass
        try:
            c.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=down, daemon=True)
    t.start()
    try:
        while True:
            d = c.sock.recv(65536)
            if not d:
                break
            up.sendall(d)
        up.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    t.join()
    up.close()


def relay_udp(c, host, port):
    u = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    u.connect((host, port))

    def down():
        try:
            while True:
                d = u.recv(65536)
                c.send(struct.pack(">H", len(d)) + d)
        except OSError:
            pass

    threading.Thread(target=down, daemon=True).start()
    try:
        while True:
            n = struct.unpack(">H", c.read_exact(2, keep=False))[0]
            u.send(c.read_exact(n, keep=False))
    except (EOFError, OSError):
        pass
    u.close()


def relay_xudp(c, logfile):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    target = None

    def down():
        try:
            while True:
                d, (h, p) = u.recvfrom(65536)
                meta = struct.pack(">HBB", 0, 2, 1) + b"\x02" + encode_addr_port(h, p)
                c.send(struct.pack(">H", len(meta)) + meta + struct.pack(">H", len(d)) + d)
        except OSError:
            pass

    threading.Thread(target=down, daemon=True).start()
    try:
        while True:
            mlen = struct.unpack(">H", c.read_exact(2, keep=False))[0]
            meta = c.read_exact(mlen, keep=False)
            status, option = meta[2], meta[3]
            dest = target
            if status == 1:
                host, port, i = parse_addr_port(meta, 5)
                target = dest = (host, port)
                gid = meta[i:i + 8].hex() if len(meta) >= i + 8 else "none"
                log(logfile, "xudp new %s:%d gid=%s" % (host, port, gid))
            elif status == 2 and len(meta) > 4 and meta[4] == 2:
                host, port, _ = parse_addr_port(meta, 5)
                dest = (host, port)
            elif status == 3:
                break
            if option & 1:
                n = struct.unpack(">H", c.read_exact(2, keep=False))[0]
                data = c.read_exact(n, keep=False)
                if dest and loopback(dest[0]):
                    log(logfile, "xudp to=%s:%d len=%d" % (dest[0], dest[1], n))
                    u.sendto(data, dest)
    except (EOFError, OSError):
        pass
    u.close()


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
            relay_tcp(c, host, port)
        elif cmd == 2:
            relay_udp(c, host, port)
        elif cmd == 3:
            relay_xudp(c, logfile)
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
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(128)
    tmp = portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, portfile)
    while True:
        s, _ = srv.accept()
        threading.Thread(target=serve, args=(s, logfile, uuid, fragment, version), daemon=True).start()


if __name__ == "__main__":
    main()
