#!/usr/bin/env bash
# A short fixed-seed libFuzzer run over what a Shadowsocks 2022 server sends back over UDP
# (opened bodies and whole AES and ChaCha packets) under AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero on a crash.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/fuzz.sh
out=build/fuzz
mkdir -p "$out"
blake3=$(ls -d /usr/share/cargo/registry/blake3-*/c | sort -V | tail -1)

defs=(-std=c++20 -g -O1 -DASIO_STANDALONE -DASIO_SEPARATE_COMPILATION -DASIO_NO_DEPRECATED
      -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 -Isrc -I"$blake3")
sources=(
  fuzz/ss2022_packets_fuzz.cpp src/proxy/shadowsocks_2022/packet.cpp
  src/common/protocol/address_parser.cpp src/common/encoding/base64.cpp
  src/common/crypto/aead.cpp src/common/crypto/cipher.cpp src/common/crypto/blake3.cpp src/common/crypto/rand.cpp
  src/common/errors/error.cpp src/common/buf/buffer.cpp src/common/buf/io_errors.cpp
  src/common/bytespool/bytespool.cpp src/common/bytespool/free_list.cpp
  src/common/net/address.cpp src/common/net/destination.cpp src/common/net/port.cpp src/common/net/network.cpp
)
# BLAKE3's portable C code only, and the I/O stub for the address codec's reader.
clang-14 -O1 -g -fsanitize=address,undefined -DBLAKE3_NO_SSE2 -DBLAKE3_NO_SSE41 -DBLAKE3_NO_AVX2 -DBLAKE3_NO_AVX512 \
  -c "$blake3/blake3.c" -o "$out/b3.o"
clang-14 -O1 -g -fsanitize=address,undefined -DBLAKE3_NO_SSE2 -DBLAKE3_NO_SSE41 -DBLAKE3_NO_AVX2 -DBLAKE3_NO_AVX512 \
  -c "$blake3/blake3_dispatch.c" -o "$out/b3d.o"
clang-14 -O1 -g -fsanitize=address,undefined -c "$blake3/blake3_portable.c" -o "$out/b3p.o"
plain=(src/common/asio_impl.cpp fuzz/no_io_stub.cpp)
objs=("$out/b3.o" "$out/b3d.o" "$out/b3p.o")
for src in "${plain[@]}"; do
  obj="$out/$(basename "${src%.cpp}").o"
  if [[ ! -e "$obj" || "$src" -nt "$obj" || -n "$(find src -name "*.h" -newer "$obj" -print -quit)" ]]; then
    clang++-14 "${defs[@]}" -fsanitize=address,undefined -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done
clang++-14 "${defs[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${sources[@]}" "${objs[@]}" -lcrypto -lsodium -o "$out/ss2022_packets_fuzz"

corpus="$out/ss2022_packets_corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import sys
corpus = sys.argv[1]
# An opened body for session 01..08 at the fuzz target's time, and the test vectors' packets.
body = bytes([1]) + (1700000000).to_bytes(8, "big") + bytes(range(1, 9)) + b"\x00\x03pad" + bytes.fromhex("0108080808" "0035") + b"answer"
seeds = [
    b"\x00" + body,
    b"\x01" + bytes.fromhex("a6004983b8f35a716d26df69809f56736c9b9b3ed4e1906d2971fec3a2e6246ece904bd03b761d007ec9981f99f70a5268cf466bd5d37d204b76d18ae22eab2d3d4abe"),
    b"\x02" + bytes.fromhex("2122232425262728292a2b2c2d2e2f303132333435363738ee2c9dead768cb4a38f33f2cf654906b56360df67c31fe292f7bdd1c32732df8de9a944ed47b58f8b0d70faa50621d6e6f4eaa18453470414662b8ae1453700180f7f2"),
]
for i, s in enumerate(seeds):
    open(f"{corpus}/seed{i:03d}", "wb").write(s)
PY

run_fuzzer fuzz_ss2022_packets "$out/ss2022_packets_fuzz" "$corpus" 200000 60 2048
