#!/usr/bin/env bash
# A short fixed-seed libFuzzer run over the local proxy's parsers (SOCKS handshake and UDP
# datagrams, HTTP heads and body framing, base64/hex, what a VLESS server sends back) under AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero on a crash.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/fuzz.sh
out=build/fuzz
mkdir -p "$out"

defs=(-std=c++20 -g -O1 -DASIO_STANDALONE -DASIO_SEPARATE_COMPILATION -DASIO_NO_DEPRECATED
      -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 -Isrc)
# asio's implementation and the I/O stub carry coroutines, which clang 14 cannot compile with
# coverage instrumentation: they are built with the sanitizers only.
plain=(src/common/asio_impl.cpp fuzz/no_io_stub.cpp)
objs=()
for src in "${plain[@]}"; do
  obj="$out/$(basename "${src%.cpp}").o"
  if [[ ! -e "$obj" || "$src" -nt "$obj" || -n "$(find src -name "*.h" -newer "$obj" -print -quit)" ]]; then
    clang++-14 "${defs[@]}" -fsanitize=address,undefined -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done

sources=(
  fuzz/proxy_parsers_fuzz.cpp
  src/proxy/socks/server_handshake.cpp src/proxy/socks/udp_packet.cpp
  src/common/protocol/address_parser.cpp
  src/common/protocol/http/message.cpp src/common/protocol/http/body.cpp src/common/protocol/http/header.cpp
  src/common/protocol/http/head_parser.cpp
  src/common/encoding/base64.cpp src/common/encoding/hex.cpp
  src/common/errors/error.cpp src/common/buf/buffer.cpp src/common/buf/io_errors.cpp
  src/common/bytespool/bytespool.cpp src/common/bytespool/free_list.cpp
  src/common/net/address.cpp src/common/net/destination.cpp src/common/net/port.cpp src/common/net/network.cpp
  src/common/net/ip_or_domain.cpp
  src/proxy/vless/encoding/addons.cpp src/common/mux/frame.cpp
)
clang++-14 "${defs[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${sources[@]}" "${objs[@]}" -lcrypto -o "$out/proxy_parsers_fuzz"

corpus="$out/proxy_parsers_corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import sys
corpus = sys.argv[1]
seeds = [
    b"\x00\x07" + bytes.fromhex("050100050100030b6578616d706c652e636f6d01bb"),
    b"\x00\x01" + bytes.fromhex("0401005000000001616c696365006578616d706c652e636f6d00"),
    b"\x00\x03" + bytes.fromhex("050100050300010000000000 00".replace(" ", "")),
    b"\x01\x02" + bytes.fromhex("0501020104757365720470617373050100047f0000010000000000000000000000000000000150"),
    b"\x02\x00" + bytes.fromhex("000000017f0000010035") + b"payload",
    b"\x02\x00" + bytes.fromhex("00000003076578616d706c650035") + b"q",
    b"\x03\x05" + b"POST http://a.example/x?y HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                + b"5\r\nhello\r\n0\r\nT: 1\r\n\r\n",
    b"\x03\x09" + b"CONNECT a.example:443 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n",
    b"\x03\x01" + b"GET /x HTTP/1.0\nX: a\n  b\n\n",
    b"\x04\x03" + b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
    b"\x04\x03" + b"HTTP/1.1 100 Continue\r\n\r\n",
    b"\x05\x00" + b"YWxpY2U6czNjcmV0",
    b"\x06\x00" + bytes.fromhex("0a106d6972742d646f62622d766973696f6e"),
    b"\x06\x00" + bytes.fromhex("1801" "2d01020304" "1203616263"),
    b"\x07\x00" + bytes.fromhex("0001010101" "01bb020b6578616d706c652e636f6d"),
    b"\x07\x00" + bytes.fromhex("0000010102" "00350108080808" "0102030405060708"),
    b"\x07\x00" + bytes.fromhex("0000020102" "2328037f000000000000000000000000000001"),
    b"\x08\x00" + bytes.fromhex("02" "2328017f000001"),
]
for i, s in enumerate(seeds):
    open(f"{corpus}/seed{i:03d}", "wb").write(s)
PY

run_fuzzer fuzz_proxy_parsers "$out/proxy_parsers_fuzz" "$corpus" 300000 60 4096
