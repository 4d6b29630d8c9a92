#!/usr/bin/env bash
# A short fixed-seed libFuzzer run over what a VMess server sends back (the response header
# envelope with its drain, and the chunk-stream readers of every security and option set)
# under AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on a crash.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/fuzz.sh
out=build/fuzz
mkdir -p "$out"

defs=(-std=c++20 -g -O1 -DASIO_STANDALONE -DASIO_SEPARATE_COMPILATION -DASIO_NO_DEPRECATED
      -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 -DASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=0
      -DASIO_DISABLE_AWAITABLE_FRAME_RECYCLING -Isrc)
# The readers are coroutines, which clang 14 cannot compile with coverage instrumentation or
# UndefinedBehaviorSanitizer ("Cannot represent a difference across sections"): files with
# coroutines are built with AddressSanitizer alone; coverage comes from the rest (key
# derivation, ciphers, SHAKE, buffers).
cov=(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
plain=(fuzz/vmess_fuzz.cpp src/proxy/vmess/encoding.cpp src/common/crypto/auth.cpp src/common/buf/buffered_reader.cpp
       src/common/buf/reader.cpp src/common/buf/writer.cpp src/common/buf/copy.cpp src/common/protocol/address_parser.cpp
       src/common/asio_impl.cpp)
sources=(
  fuzz/vmess_fuzz.cpp
  src/proxy/vmess/encoding.cpp src/proxy/vmess/aead.cpp src/proxy/vmess/account.cpp
  src/common/crypto/auth.cpp src/common/crypto/aead.cpp src/common/crypto/hash.cpp src/common/crypto/keccak.cpp
  src/common/crypto/rand.cpp src/common/crypto/cipher.cpp src/common/crypto/crc32.cpp
  src/common/buf/buffered_reader.cpp src/common/buf/buffer.cpp src/common/buf/multi_buffer.cpp
  src/common/buf/io_errors.cpp src/common/buf/reader.cpp src/common/buf/writer.cpp src/common/buf/copy.cpp
  src/common/bytespool/bytespool.cpp src/common/bytespool/free_list.cpp src/common/errors/error.cpp
  src/common/protocol/address_parser.cpp src/common/protocol/headers.cpp src/common/uuid/uuid.cpp
  src/common/net/address.cpp src/common/net/destination.cpp src/common/net/port.cpp src/common/net/network.cpp
  src/common/net/ip_or_domain.cpp src/common/closable.cpp src/common/errors/multi_error.cpp src/common/platform/env_settings.cpp src/common/asio_impl.cpp
)
compile_objects vmess
clang++-14 -fsanitize=fuzzer,address,undefined "${objs[@]}" -lcrypto -lsodium -o "$out/vmess_fuzz"

corpus="$out/vmess_corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
# Seeds: valid response headers and bodies made by the test server's own framing code.
python3 - "$corpus" <<'PY'
import importlib.util, json, sys
corpus = sys.argv[1]
spec = importlib.util.spec_from_file_location("vs", "tests/proxy/vmess/vmess_server.py")
vs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(vs)
import hashlib
iv = bytes((i * 7 + 1) & 255 for i in range(16))
key = bytes((i * 7 + 2) & 255 for i in range(16))
rk, riv = hashlib.sha256(key).digest()[:16], hashlib.sha256(iv).digest()[:16]
seeds = [b"\x00\x05" + vs.response_header({"check": 0x5A}, rk, riv), b"\x00\x01" + bytes(40)]
for pick in (0x0C, 0x0D, 0x1C, 0x1E, 0x05, 0x8C, 0x90, 0x9C):
    sec = (3, 4, 5)[pick % 3]
    opt = 1 | (pick & 0x1C)
    cmd = 2 if pick & 0x80 else 1
    f = vs.Framing(sec, opt, cmd, rk, riv, key, iv)
    body = f.write_chunk(b"hello") + f.write_chunk(bytes(300)) + f.write_chunk(b"")
    seeds.append(bytes([1, 9, pick]) + body)
for i, s in enumerate(seeds):
    open(f"{corpus}/seed{i:03d}", "wb").write(s)
PY

run_fuzzer fuzz_vmess "$out/vmess_fuzz" "$corpus" 200000 60 20000
