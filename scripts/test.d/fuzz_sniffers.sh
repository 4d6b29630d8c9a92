#!/usr/bin/env bash
# A short fixed-seed libFuzzer run over the payload sniffers (HTTP, TLS, QUIC, BitTorrent)
# under AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on a crash.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/fuzz.sh
out=build/fuzz
mkdir -p "$out"

sources=(
  fuzz/sniff_fuzz.cpp
  src/common/errors/error.cpp src/common/errors/sentinels.cpp
  src/common/protocol/http/sniff.cpp src/common/protocol/http/header.cpp src/common/protocol/http/head_parser.cpp
  src/common/protocol/tls/sniff.cpp
  src/common/net/address.cpp src/common/net/destination.cpp src/common/net/port.cpp src/common/net/network.cpp
  src/common/net/ip_or_domain.cpp
  src/common/protocol/http/message.cpp src/common/protocol/http/body.cpp
  src/common/buf/buffer.cpp src/common/buf/io_errors.cpp src/common/bytespool/bytespool.cpp src/common/bytespool/free_list.cpp
  src/common/encoding/base64.cpp src/common/encoding/hex.cpp
  src/common/protocol/bittorrent/sniff.cpp
  src/common/protocol/quic/sniff.cpp src/common/protocol/quic/initial_protection.cpp
  src/common/protocol/quic/crypto_reassembly.cpp
)
clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc "${sources[@]}" -lcrypto -o "$out/sniff_fuzz"

# Seed corpus: the test fixtures, each under the modes that fit it.
corpus="$out/sniff_corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import glob, sys
corpus = sys.argv[1]
n = 0
def put(data):
    global n
    open(f"{corpus}/seed{n:03d}", "wb").write(data)
    n += 1
for path in sorted(glob.glob("tests/common/protocol/*/testdata/*.hex")):
    lines = [bytes.fromhex(l.strip()) for l in open(path) if l.strip()]
    put(b"\x00" + b"".join(lines))
    if "/tls/" in path:
        put(b"\x02" + lines[0][5:])
put(b"\x03GET / HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\n\r\n")
put(b"\x01\x10" + b"\x06\x00\x08" + b"\x01\x00\x00\x40\x03\x03" + bytes(2) + b"\x02\x00\x00\x01\x00\x00\x1c\x00\x06\x01x")
PY

run_fuzzer fuzz_sniffers "$out/sniff_fuzz" "$corpus" 200000 60 4096
