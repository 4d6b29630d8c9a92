#!/usr/bin/env python3
"""Builds the QUIC Initial fixtures used by the sniffer tests with python3-cryptography,
an implementation independent of ours (RFC 9000 packet layout, RFC 9001 protection).

Writes, one datagram per line in hex:
  rfc9001_client_initial.hex  the client Initial of RFC 9001 Appendix A.2, rebuilt from its
                              CRYPTO frame and checked against the published packet
  draft29.hex                 a draft-29 Initial, server name draft29.example
  split.hex                   two datagrams; the ClientHello (split.example) is cut into
                              CRYPTO frames out of order across both, with ACK (ECN),
                              PING, PADDING and CONNECTION_CLOSE frames around them
  coalesced.hex               a 0-RTT packet followed by an Initial (coalesced.example)
  empty_dcid.hex              an Initial with a zero-length destination connection ID
  control_sni.hex             an Initial whose server name holds a zero byte
  crypto_overflow.hex         a CRYPTO frame ending beyond 32 KiB
  truncated_frame.hex         an ACK frame cut short by the end of the payload
  stream_frame.hex            a STREAM frame, which an Initial cannot carry
Run from this folder: /usr/bin/python3 make_initials.py
"""
import hashlib
import hmac
import os
import random
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SALTS = {
    0x00000001: bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"),
    0xFF00001D: bytes.fromhex("afbfec289993d24c9e9786f19c6111e04390a899"),
}


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(secret, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def client_keys(version, dcid):
    secret = hkdf_expand_label(hkdf_extract(SALTS[version], dcid), b"client in", 32)
    return (hkdf_expand_label(secret, b"quic key", 16), hkdf_expand_label(secret, b"quic iv", 12),
            hkdf_expand_label(secret, b"quic hp", 16))


def varint(v, size=None):
    if size is None:
        size = 1 if v < 64 else 2 if v < 16384 else 4 if v < 2**30 else 8
    bits = {1: 0, 2: 0x40, 4: 0x80, 8: 0xC0}[size]
    b = v.to_bytes(size, "big")
    return bytes([b[0] | bits]) + b[1:]


def protect(version, dcid, scid, pn, pn_len, payload, packet_type=0, token=b"", min_len=None):
    """A long-header packet; `payload` is padded with PADDING frames to reach min_len."""
    key, iv, hp = client_keys(version, dcid)
    first = 0xC0 | (packet_type << 4) | (pn_len - 1)

    def header(length):
        h = bytes([first]) + struct.pack(">I", version) + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid
        if packet_type == 0:
            h += varint(len(token)) + token
        return h + varint(length, 2) + pn.to_bytes(pn_len, "big")

    if min_len is not None:
        overhead = len(header(0)) + 16
        payload = payload + bytes(max(0, min_len - overhead - len(payload)))
    hdr = header(pn_len + len(payload) + 16)
    nonce = bytes(a ^ b for a, b in zip(iv, pn.to_bytes(12, "big")))
    sealed = AESGCM(key).encrypt(nonce, payload, hdr)
    pn_offset = len(hdr) - pn_len
    sample = sealed[4 - pn_len:4 - pn_len + 16]
    mask = Cipher(algorithms.AES(hp), modes.ECB()).encryptor().update(sample)
    out = bytearray(hdr + sealed)
    out[0] ^= mask[0] & 0x0F
    for i in range(pn_len):
        out[pn_offset + i] ^= mask[1 + i]
    return bytes(out)


def client_hello(server_name, padding=0, rnd=random.Random(7)):
    def ext(t, body):
        return struct.pack(">HH", t, len(body)) + body

    name = server_name if isinstance(server_name, bytes) else server_name.encode()
    sni = struct.pack(">H", len(name) + 3) + b"\x00" + struct.pack(">H", len(name)) + name
    exts = ext(0x0000, sni)
    exts += ext(0x002B, b"\x02\x03\x04")
    exts += ext(0x0033, struct.pack(">HHH", 36, 0x001D, 32) + bytes(rnd.getrandbits(8) for _ in range(32)))
    exts += ext(0x0010, b"\x00\x03\x02h3")
    if padding:
        exts += ext(0x0015, bytes(padding))
    body = b"\x03\x03" + bytes(rnd.getrandbits(8) for _ in range(32))
    body += b"\x20" + bytes(rnd.getrandbits(8) for _ in range(32))
    body += struct.pack(">H", 4) + b"\x13\x01\x13\x02" + b"\x01\x00"
    body += struct.pack(">H", len(exts)) + exts
    return b"\x01" + len(body).to_bytes(3, "big") + body


def crypto(offset, data):
    return b"\x06" + varint(offset) + varint(len(data)) + data


def write(name, datagrams):
    with open(name, "w") as f:
        for d in datagrams:
            f.write(d.hex() + "\n")


# RFC 9001 Appendix A.2: CRYPTO frame of the client Initial, and the published packet.
RFC_CRYPTO = bytes.fromhex(
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff")


def main():
    dcid = bytes.fromhex("8394c8f03e515708")
    rfc = protect(1, dcid, b"", 2, 4, RFC_CRYPTO + bytes(1162 - len(RFC_CRYPTO)))
    assert len(rfc) == 1200
    assert rfc[:22].hex() == "c000000001088394c8f03e5157080000449e7b9aec34", rfc[:22].hex()
    # The published tag authenticates the whole rebuilt packet.
    assert rfc[-16:].hex() == "e221af44860018ab0856972e194cd934", rfc[-16:].hex()
    write("rfc9001_client_initial.hex", [rfc])

    rnd = random.Random(29)
    dcid29 = bytes(rnd.getrandbits(8) for _ in range(8))
    write("draft29.hex", [protect(0xFF00001D, dcid29, b"\x01\x02", 0, 1,
                                  crypto(0, client_hello("draft29.example")), min_len=1200)])

    dcid_s = bytes(rnd.getrandbits(8) for _ in range(12))
    hello = client_hello("split.example", padding=1800)
    assert len(hello) > 1900
    ack_ecn = b"\x03" + varint(5) + varint(10) + varint(2) + varint(1) + varint(0) + varint(1) + varint(1) \
        + varint(0) + varint(7) + varint(3) + varint(1)
    close = b"\x1c" + varint(0) + varint(6) + varint(1) + b"x"
    d1 = protect(1, dcid_s, b"", 0, 2,
                 b"\x00\x00" + crypto(1500, hello[1500:]) + b"\x01" + crypto(0, hello[:200]) + ack_ecn,
                 min_len=1250)
    d2 = protect(1, dcid_s, b"", 1, 2,
                 crypto(800, hello[800:1500]) + b"\x02" + varint(1) + varint(0) + varint(0) + varint(0)
                 + crypto(200, hello[200:800]) + close,
                 min_len=1250)
    write("split.hex", [d1, d2])

    dcid_c = bytes(rnd.getrandbits(8) for _ in range(8))
    zero_rtt = protect(1, dcid_c, b"", 0, 1, b"\x01" * 40, packet_type=1)
    write("coalesced.hex", [zero_rtt + protect(1, dcid_c, b"", 1, 1, crypto(0, client_hello("coalesced.example")),
                                               min_len=1200 - len(zero_rtt))])

    write("empty_dcid.hex", [protect(1, b"", b"", 0, 1, crypto(0, client_hello("empty-dcid.example")),
                                     min_len=1200)])
    write("control_sni.hex", [protect(1, dcid_c, b"", 0, 1, crypto(0, client_hello(b"bad\x00name.example")),
                                      min_len=1200)])
    write("crypto_overflow.hex", [protect(1, dcid_c, b"", 0, 1, crypto(32760, bytes(100)), min_len=1200)])
    write("truncated_frame.hex", [protect(1, dcid_c, b"", 0, 1, crypto(0, hello[:100]) + b"\x02" + varint(1000, 4)[:2])])
    write("stream_frame.hex", [protect(1, dcid_c, b"", 0, 1, b"\x08" + varint(0) + b"data", min_len=1200)])


if __name__ == "__main__":
    os.chdir(os.path.dirname(os.path.abspath(__file__)))
    main()
