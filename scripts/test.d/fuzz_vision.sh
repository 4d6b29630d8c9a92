#!/usr/bin/env bash
# A short fixed-seed libFuzzer run over the Vision flow's framing, unframing and inner-TLS
# filter under AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on a crash (the
# input is kept in build/fuzz/).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/fuzz.sh
out=build/fuzz
mkdir -p "$out"
clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
  fuzz/vision_fuzz.cpp src/proxy/vless/vision.cpp src/common/crypto/rand.cpp \
  src/common/buf/buffer.cpp src/common/buf/multi_buffer.cpp src/common/buf/io_errors.cpp src/common/errors/error.cpp \
  src/common/bytespool/bytespool.cpp src/common/bytespool/free_list.cpp \
  src/common/net/address.cpp src/common/net/destination.cpp src/common/net/port.cpp src/common/net/network.cpp \
  src/common/net/ip_or_domain.cpp -lsodium -o "$out/vision_fuzz"

corpus="$out/vision_corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import sys
corpus = sys.argv[1]
uid = bytes.fromhex("00112233445566778899aabbccddeeff")
frame = lambda cmd, content, pad: bytes([cmd]) + len(content).to_bytes(2, "big") + pad.to_bytes(2, "big") + content + bytes(pad)
sh = bytes.fromhex("160303005a020000560303") + bytes(32) + b"\x20" + bytes(32) + bytes.fromhex("130100002e002b0002030400330024001d0020") + bytes(32)
seeds = [
    b"\x00\x00" + uid + frame(0, b"hello", 3) + frame(1, b"world", 1) + b"raw",
    b"\x00\x01" + uid + frame(2, b"x" * 300, 900) + bytes.fromhex("1703030001aa"),
    b"\x01\x00" + sh,
    b"\x01\x03" + bytes.fromhex("1703030002aabb") * 1200,
    b"\x02\x00" + bytes.fromhex("160301000401020304") + sh + bytes.fromhex("1703030003aabbcc"),
    b"\x02\x05" + b"GET / HTTP/1.1\r\n" * 40,
]
for i, s in enumerate(seeds):
    open(f"{corpus}/seed{i:03d}", "wb").write(s)
PY

run_fuzzer fuzz_vision "$out/vision_fuzz" "$corpus" 300000 40 20000
