"""What the Python test servers of the tunnelling protocols (VLESS, VMess) share: the log file,
the address encoding of their headers and XUDP frames (port, then type 1 IPv4, 2 domain,
3 IPv6), the loopback check on targets, the listener, and the relays between a client session
and its target. Each server supplies how its client's bytes or datagrams are read and written.

Import from a server script with (no byte-code cache is written into the source tree):
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
    import proxy_relay
"""
import ipaddress
import os
import socket
import struct
import threading

LOG_LOCK = threading.Lock()


def log(path, line):
    with LOG_LOCK:
        with open(path, "a") as f:
            f.write(line + "\n")


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def parse_addr_port(b, i):
    """(host, port, index after them) from b at i; ValueError on an unknown address type."""
    port = struct.unpack(">H", b[i:i + 2])[0]
    atype = b[i + 2]
    i += 3
    if atype == 1:
        return socket.inet_ntop(socket.AF_INET, b[i:i + 4]), port, i + 4
    if atype == 3:
        return socket.inet_ntop(socket.AF_INET6, b[i:i + 16]), port, i + 16
    if atype == 2:
        n = b[i]
        return b[i + 1:i + 1 + n].decode(), port, i + 1 + n
    raise ValueError("bad address type %d" % atype)


def encode_addr_port(host, port):
    try:
        ip = ipaddress.ip_address(host)
        return struct.pack(">H", port) + (b"\x01" if ip.version == 4 else b"\x03") + ip.packed
    except ValueError:
        return struct.pack(">HB", port, 2) + bytes([len(host)]) + host.encode()


def serve_forever(portfile, handle, backlog=128):
    """Listens on 127.0.0.1 (the port goes to PORTFILE once listening) and runs handle(sock)
    on a thread per connection."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(backlog)
    tmp = portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, portfile)
    while True:
        s, _ = srv.accept()
        threading.Thread(target=handle, args=(s,), daemon=True).start()


def relay_tcp(host, port, read, send, end):
    """Relays a client session and a TCP connection to host:port, passing on half-closes.
    read() gives the client's next bytes (empty or None at its end, or raises EOFError);
    send(d) writes to the client; end() tells the client that the target has finished."""
    up = socket.create_connection((host, port), timeout=30)
    up.settimeout(None)

    def down():
        try:
            while True:
                d = up.recv(65536)
                if not d:
                    break
                send(d)
        except OSError:
            pass
        try:
            end()
        except OSError:
            pass

    t = threading.Thread(target=down, daemon=True)
    t.start()
    try:
        while True:
            d = read()
            if not d:
                break
            up.sendall(d)
        up.shutdown(socket.SHUT_WR)
    except (EOFError, OSError):
        pass
    t.join()
    up.close()


def relay_udp(host, port, read, send):
    """Relays a client session's datagrams and one UDP socket towards host:port. read() gives
    the client's next datagram (None at its end, or raises EOFError); send(d) frames one for
    the client."""
    u = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    u.connect((host, port))

    def down():
        try:
            while True:
                send(u.recv(65536))
        except OSError:
            pass

    threading.Thread(target=down, daemon=True).start()
    try:
        while True:
            d = read()
            if d is None:
                break
            u.send(d)
    except (EOFError, OSError):
        pass
    u.close()


def relay_xudp(read_exact, send, note=None):
    """XUDP over a client session: session-0 frames, New to the first target, Keep naming
    endpoints; datagrams go to loopback targets only, replies are Keep frames naming their
    source. read_exact(n) reads the session's bytes (EOFError at its end), send(b) writes
    them; note(line), when given, hears "xudp new HOST:PORT gid=HEX" and
    "xudp to=HOST:PORT len=N"."""
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    target = None

    def down():
        try:
            while True:
                d, (h, p) = u.recvfrom(65536)
                meta = struct.pack(">HBB", 0, 2, 1) + b"\x02" + encode_addr_port(h, p)
                send(struct.pack(">H", len(meta)) + meta + struct.pack(">H", len(d)) + d)
        except OSError:
            pass

    threading.Thread(target=down, daemon=True).start()
    try:
        while True:
            meta = read_exact(struct.unpack(">H", read_exact(2))[0])
            status, option = meta[2], meta[3]
            dest = target
            if status == 1:
                host, port, i = parse_addr_port(meta, 5)
                target = dest = (host, port)
                if note:
                    note("xudp new %s:%d gid=%s" % (host, port, meta[i:i + 8].hex() if len(meta) >= i + 8 else "none"))
            elif status == 2 and len(meta) > 4 and meta[4] == 2:
                host, port, _ = parse_addr_port(meta, 5)
                dest = (host, port)
            elif status == 3:
                break
            if option & 1:
                data = read_exact(struct.unpack(">H", read_exact(2))[0])
                if dest and loopback(dest[0]):
                    if note:
                        note("xudp to=%s:%d len=%d" % (dest[0], dest[1], len(data)))
                    u.sendto(data, dest)
    except (EOFError, OSError):
        pass
    u.close()
