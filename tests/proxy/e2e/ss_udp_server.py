#!/usr/bin/env python3
"""A Shadowsocks UDP relay that answers every datagram itself, for the client's tests.

  ss_udp_server.py PORTFILE PASSWORD    chacha20-ietf-poly1305; the port is written to PORTFILE

Each datagram is answered with two bad datagrams (too short to hold a salt and a tag; random
bytes that fail authentication) and then the payload echoed back, sealed, from the address the
client named.
"""
import hashlib
import os
import socket
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def master_key(password, size=32):
    key, d = b"", b""
    while len(key) < size:
        d = hashlib.md5(d + password).digest()
        key += d
    return key[:size]


def aead(key, salt):
    return ChaCha20Poly1305(HKDF(hashes.SHA1(), 32, salt, b"ss-subkey").derive(key))


def main(argv):
    key = master_key(argv[1].encode())
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    with open(argv[0] + ".tmp", "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.rename(argv[0] + ".tmp", argv[0])
    nonce = bytes(12)
    while True:
        data, peer = sock.recvfrom(65536)
        try:
            plain = aead(key, data[:32]).decrypt(nonce, data[32:], None)
        except Exception:
            continue
        sock.sendto(os.urandom(40), peer)
        sock.sendto(os.urandom(200), peer)
        salt = os.urandom(32)
        sock.sendto(salt + aead(key, salt).encrypt(nonce, plain, None), peer)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
