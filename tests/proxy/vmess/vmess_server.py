#!/usr/bin/env python3
"""A VMess server for tests, written from the wire format (python3-cryptography).

  vmess_server.py PORTFILE LOGFILE UUID

Listens on 127.0.0.1 (port written to PORTFILE once listening). The auth ID must decrypt to a
time within 120 s and a matching CRC-32, the sealed length and header must open under UUID's
command key, and the header's FNV-1a check must match; otherwise the connection is closed
without a reply and "rejected REASON" is logged. Targets must be on loopback.
  command 1 (TCP)  relays to the target; the client's end-of-stream chunk half-closes upstream,
                   and the target's end ends the response with an end-of-stream chunk
  command 2 (UDP)  one chunk per datagram <-> one UDP socket towards the target
  command 3 (mux)  XUDP frames inside the chunk stream
Per connection one line goes to LOGFILE when it ends:
  "cmd=C sec=S opt=HEX target=HOST:PORT chunks=N padded=K end=E"
(N chunks read from the client, K of them with padding, E 1 when the end marker arrived).
"""
import functools
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

sys.dont_write_bytecode = True  # no module cache left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from proxy_relay import log, loopback, parse_addr_port, relay_tcp, relay_udp, relay_xudp, serve_forever  # noqa: E402

MAX_CHUNK = 8192


def kdf(key, *path):
    def level(depth):
        if depth == 0:
            return lambda d: hmac.new(b"VMess AEAD KDF", d, hashlib.sha256).digest()
        inner = level(depth - 1)
        k = path[depth - 1].ljust(64, b"\0")
        ipad = bytes(x ^ 0x36 for x in k)
        opad = bytes(x ^ 0x5C for x in k)
        return lambda d: inner(opad + inner(ipad + d))
    return level(len(path))(key)


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def cmd_key(uuid_text):
    return hashlib.md5(bytes.fromhex(uuid_text.replace("-", "")) + b"c48619fe-8f02-49e0-b9e9-edf763e17e21").digest()


def chacha_key(k):
    a = hashlib.md5(k).digest()
    return a + hashlib.md5(a).digest()


class Wire:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def read_exact(self, n):
        while len(self.buf) < n:
            d = self.sock.recv(65536)
            if not d:
                raise EOFError
            self.buf += d
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_some(self):
        if self.buf:
            out = bytes(self.buf)
            self.buf.clear()
            return out
        return self.sock.recv(65536)


class Shake:
    """The SHAKE128 stream of a body IV, two bytes at a time."""

    def __init__(self, iv):
        self.iv = iv
        self.out = b""
        self.pos = 0

    def next(self):
        if self.pos + 2 > len(self.out):
            self.out = hashlib.shake_128(self.iv).digest(max(256, 2 * len(self.out)))
        v = struct.unpack(">H", self.out[self.pos:self.pos + 2])[0]
        self.pos += 2
        return v


class Sealer:
    """An AEAD with the counter nonces of one direction."""

    def __init__(self, sec, key, iv):
        self.aead = AESGCM(key) if sec == 3 else ChaCha20Poly1305(chacha_key(key))
        self.iv = iv
        self.count = 0

    def nonce(self):
        n = struct.pack(">H", self.count & 0xFFFF) + self.iv[2:12]
        self.count += 1
        return n

    def seal(self, p):
        return self.aead.encrypt(self.nonce(), p, None)

    def open(self, c):
        return self.aead.decrypt(self.nonce(), c, None)


class Framing:
    """One direction's chunk framing, as the request header's security and options set it."""

    def __init__(self, sec, opt, cmd, key, iv, req_key, req_iv):
        self.sec, self.cmd = sec, cmd
        self.chunked = bool(opt & 0x01)
        self.shake = Shake(iv) if opt & 0x04 else None
        self.padding = bool(opt & 0x08) and self.shake is not None
        self.plain = sec == 5 and cmd != 2
        if self.plain:
            self.padding = False
        self.body = Sealer(sec, key, iv) if sec in (3, 4) else None
        self.overhead = 16 if self.body else 0
        self.auth_len = None
        if opt & 0x10 and sec in (3, 4):
            self.auth_len = Sealer(sec, kdf(req_key, b"auth_len")[:16], req_iv)
        self.size_bytes = 18 if self.auth_len else 2
        self.chunks = self.padded = 0

    def pad_len(self):
        return self.shake.next() % 64 if self.padding else 0

    def encode_len(self, n):
        if self.auth_len:
            return self.auth_len.seal(struct.pack(">H", n - 16))
        if self.shake:
            return struct.pack(">H", n ^ self.shake.next())
        return struct.pack(">H", n)

    def decode_len(self, b):
        if self.auth_len:
            return struct.unpack(">H", self.auth_len.open(b))[0] + 16
        v = struct.unpack(">H", b)[0]
        return v ^ self.shake.next() if self.shake else v

    def read_chunk(self, w):
        """The next payload, or None at the end marker."""
        field = w.read_exact(self.size_bytes)
        p = self.pad_len()
        n = self.decode_len(field)
        if self.plain:
            if n == 0:
                return None
            self.chunks += 1
            return w.read_exact(n)
        if n < self.overhead + p:
            raise ValueError("chunk length %d below %d" % (n, self.overhead + p))
        if n == self.overhead + p:
            return None
        data = w.read_exact(n)
        self.chunks += 1
        if p:
            self.padded += 1
        body = data[:n - p]
        return self.body.open(body) if self.body else body

    def write_chunk(self, payload):
        if self.plain:
            return self.encode_len(len(payload)) + payload
        p = self.pad_len()
        body = self.body.seal(payload) if self.body else payload
        return self.encode_len(len(body) + p) + body + bytes(p)

    def piece(self):
        return MAX_CHUNK - self.overhead - self.size_bytes - (64 if self.padding else 0)


def read_request(w, key):
    """The request header fields, or raises ValueError with the reason."""
    auth_id = w.read_exact(16)
    dec = Cipher(algorithms.AES(kdf(key, b"AES Auth ID Encryption")[:16]), modes.ECB()).decryptor()
    plain = dec.update(auth_id) + dec.finalize()
    if zlib.crc32(plain[:12]) != struct.unpack(">I", plain[12:])[0]:
        raise ValueError("auth id")
    if abs(struct.unpack(">q", plain[:8])[0] - time.time()) > 120:
        raise ValueError("auth id time")
    sealed_len = w.read_exact(18)
    nonce = w.read_exact(8)
    n = struct.unpack(">H", AESGCM(kdf(key, b"VMess Header AEAD Key_Length", auth_id, nonce)[:16]).decrypt(
        kdf(key, b"VMess Header AEAD Nonce_Length", auth_id, nonce)[:12], sealed_len, auth_id))[0]
    h = AESGCM(kdf(key, b"VMess Header AEAD Key", auth_id, nonce)[:16]).decrypt(
        kdf(key, b"VMess Header AEAD Nonce", auth_id, nonce)[:12], w.read_exact(n + 16), auth_id)
    if fnv1a(h[:-4]) != struct.unpack(">I", h[-4:])[0]:
        raise ValueError("fnv")
    r = {"ver": h[0], "iv": h[1:17], "key": h[17:33], "check": h[33], "opt": h[34], "pad": h[35] >> 4,
         "sec": h[35] & 15, "cmd": h[37], "host": "", "port": 0}
    i = 38
    if r["cmd"] != 3:
        r["host"], r["port"], i = parse_addr_port(h, i)
    if i + r["pad"] + 4 != len(h):
        raise ValueError("header length")
    return r


def response_header(r, resp_key, resp_iv):
    head = bytes([r["check"], 0, 0, 0])
    length = AESGCM(kdf(resp_key, b"AEAD Resp Header Len Key")[:16]).encrypt(
        kdf(resp_iv, b"AEAD Resp Header Len IV")[:12], struct.pack(">H", len(head)), None)
    return length + AESGCM(kdf(resp_key, b"AEAD Resp Header Key")[:16]).encrypt(
        kdf(resp_iv, b"AEAD Resp Header IV")[:12], head, None)


class Session:
    def __init__(self, sock, r):
        self.sock = sock
        self.r = r
        self.lock = threading.Lock()
        resp_key = hashlib.sha256(r["key"]).digest()[:16]
        resp_iv = hashlib.sha256(r["iv"]).digest()[:16]
        self.up = Framing(r["sec"], r["opt"], r["cmd"], r["key"], r["iv"], r["key"], r["iv"])
        self.down = Framing(r["sec"], r["opt"], r["cmd"], resp_key, resp_iv, r["key"], r["iv"])
        self.head = response_header(r, resp_key, resp_iv)
        self.ended = False

    def send(self, payload, end=False):
        with self.lock:
            out = self.head
            self.head = b""
            if self.down.chunked:
                for i in range(0, len(payload), self.down.piece()):
                    out += self.down.write_chunk(payload[i:i + self.down.piece()])
                if end:
                    out += self.down.write_chunk(b"")
            else:
                out += payload
            self.sock.sendall(out)

    def send_datagram(self, d):
        with self.lock:
            out = self.head + self.down.write_chunk(d)
            self.head = b""
            self.sock.sendall(out)

    def read(self, w):
        """The client's next payload; None at its end."""
        if not self.up.chunked:
            d = w.read_some()
            return d if d else None
        d = self.up.read_chunk(w)
        if d is None:
            self.ended = True
        return d


class ChunkBytes:
    """The client's chunk stream as bytes (for XUDP frames)."""

    def __init__(self, s, w):
        self.s, self.w, self.buf = s, w, bytearray()

    def read_exact(self, n):
        while len(self.buf) < n:
            d = self.s.read(self.w)
            if d is None:
                raise EOFError
            self.buf += d
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out


def end_tcp(s):
    """The target has finished: the end marker, then a half-close."""
    s.send(b"", end=True)
    s.sock.shutdown(socket.SHUT_WR)


def serve(sock, logfile, key):
    w = Wire(sock)
    try:
        r = read_request(w, key)
    except Exception as e:  # anything that does not open or parse: refused
        log(logfile, "rejected %s" % (str(e) or type(e).__name__))
        sock.close()
        return
    if r["cmd"] != 3 and not loopback(r["host"]):
        log(logfile, "rejected target %s" % r["host"])
        sock.close()
        return
    s = Session(sock, r)
    try:
        if r["cmd"] == 1:
            relay_tcp(r["host"], r["port"], lambda: s.read(w), s.send, functools.partial(end_tcp, s))
        elif r["cmd"] == 2:
            relay_udp(r["host"], r["port"], lambda: s.read(w), s.send_datagram)
        else:
            relay_xudp(ChunkBytes(s, w).read_exact, s.send)
    except Exception as e:
        log(logfile, "error %s" % e)
    log(logfile, "cmd=%d sec=%d opt=%02x target=%s:%d chunks=%d padded=%d end=%d" % (
        r["cmd"], r["sec"], r["opt"], r["host"], r["port"], s.up.chunks, s.up.padded, int(s.ended)))
    sock.close()


def main():
    portfile, logfile, uuid_text = sys.argv[1:4]
    key = cmd_key(uuid_text)
    serve_forever(portfile, functools.partial(serve, logfile=logfile, key=key), backlog=64)


if __name__ == "__main__":
    main()
