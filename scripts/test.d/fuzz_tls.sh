#!/usr/bin/env bash
# A short fixed-seed libFuzzer run over the TLS client's record header check and the parsers of
# the handshake messages a server sends (ServerHello, EncryptedExtensions, Certificate and
# CompressedCertificate, CertificateVerify, NewSessionTicket, ServerKeyExchange) under
# AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on a crash.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/fuzz.sh
out=build/fuzz
mkdir -p "$out"
sources=(
  fuzz/tls_handshake_fuzz.cpp
  src/transport/internet/tls/handshake_messages.cpp src/transport/internet/tls/cert_compression.cpp
  src/transport/internet/tls/ja4.cpp src/common/crypto/hash.cpp src/common/errors/error.cpp
)
clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
  "${sources[@]}" -lcrypto -lbrotlidec -lz -o "$out/tls_handshake_fuzz"

corpus="$out/tls_corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys, zlib
corpus = sys.argv[1]
def u16(v): return struct.pack(">H", v)
def v8(b): return bytes([len(b)]) + b
def v16(b): return u16(len(b)) + b
def v24(b): return struct.pack(">I", len(b))[1:] + b
def msg(t, body): return bytes([t]) + v24(body)
def ext(t, body): return u16(t) + v16(body)
def rec(t, body): return bytes([t, 3, 3]) + v16(body)
sh = msg(2, u16(0x0303) + bytes(range(32)) + v8(bytes(32)) + u16(0x1301) + b"\0" +
         v16(ext(43, u16(0x0304)) + ext(51, u16(29) + v16(bytes(32)))))
hrr = msg(2, u16(0x0303) + bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c") +
          v8(bytes(32)) + u16(0x1301) + b"\0" + v16(ext(43, u16(0x0304)) + ext(51, u16(23)) + ext(44, v16(b"ck"))))
sh12 = msg(2, u16(0x0303) + bytes(24) + b"DOWNGRD\x01" + v8(bytes(32)) + u16(0xc02f) + b"\0" +
           v16(ext(23, b"") + ext(65281, b"\0") + ext(16, v16(v8(b"h2")))))
ee = msg(8, v16(ext(16, v16(v8(b"h2"))) + ext(28, u16(0x4001))))
der = bytes.fromhex("3082") + bytes(300)
cert13 = msg(11, v8(b"") + v24(v24(der) + v16(b"") + v24(der) + v16(ext(5, b"x"))))
cert12 = msg(11, v24(v24(der) + v24(der)))
comp = msg(25, u16(1) + v24(cert13) + v24(zlib.compress(cert13)))
cv = msg(15, u16(0x0403) + v16(bytes(70)))
nst = msg(4, struct.pack(">II", 7200, 12345) + v8(b"\0\1") + v16(bytes(100)) + v16(ext(42, struct.pack(">I", 0))))
ske = msg(12, b"\x03" + u16(29) + v8(bytes(32)) + u16(0x0804) + v16(bytes(256)))
fin = msg(20, bytes(32))
seeds = {
    "tls13_flight": b"\0" + rec(22, sh) + rec(20, b"\1") + rec(22, ee + cert13) + rec(22, cv + fin),
    "hrr": b"\0" + rec(22, hrr),
    "tls12_flight": b"\0" + rec(22, sh12 + cert12 + ske + msg(14, b"")),
    "compressed": b"\1" + rec(22, comp + cv),
    "ticket_split": b"\1" + rec(22, nst[:9]) + rec(22, nst[9:]),
    "alert": b"\0" + rec(21, b"\2\x28"),
}
for name, data in seeds.items():
    open(f"{corpus}/{name}", "wb").write(data)
PY

run_fuzzer fuzz_tls "$out/tls_handshake_fuzz" "$corpus" 400000 60 8192
