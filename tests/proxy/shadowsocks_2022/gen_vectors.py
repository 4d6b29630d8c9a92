#!/usr/bin/env python3
"""Writes the server packets of protocol_test.cpp with the test server's own code (b3sum and
python3-cryptography), for a client session 01..08 at time 1700000000."""
import base64
import importlib.util
import os
import struct

spec = importlib.util.spec_from_file_location("srv", os.path.join(os.path.dirname(__file__), "ss2022_server.py"))
srv = importlib.util.module_from_spec(spec)
spec.loader.exec_module(srv)

CLIENT = bytes(range(1, 9))
SERVER = bytes(range(0x11, 0x19))
TS = 1700000000


def body(pid_bytes_after=b""):
    return struct.pack(">BQ", 1, TS) + CLIENT + struct.pack(">H", 3) + b"pad" + srv.socks_bytes("8.8.8.8", 53) + b"answer"


def aes(key_b64, pid):
    key = base64.b64decode(key_b64)
    head = SERVER + struct.pack(">Q", pid)
    sub = srv.derive_key("shadowsocks 2022 session subkey", key + SERVER, len(key))
    e = srv.ecb(key).encryptor()
    return e.update(head) + e.finalize() + srv.AESGCM(sub).encrypt(head[4:16], body(), None)


def chacha(key_b64, pid):
    key = base64.b64decode(key_b64)
    nonce24 = bytes(range(0x21, 0x21 + 24))
    a, nonce = srv.xchacha(key, nonce24)
    return nonce24 + a.encrypt(nonce, SERVER + struct.pack(">Q", pid) + body(), None)


print('const char* const kAes128Packet0 = "%s";' % aes("EBESExQVFhcYGRobHB0eHw==", 0).hex())
print('const char* const kAes128Packet5 = "%s";' % aes("EBESExQVFhcYGRobHB0eHw==", 5).hex())
print('const char* const kChachaPacket0 = "%s";' % chacha("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", 0).hex())
