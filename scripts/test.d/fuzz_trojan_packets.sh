#!/usr/bin/env bash
# A short fixed-seed libFuzzer run over what a Trojan server sends back on a UDP session (the
# packet stream, cut into reads at random) under AddressSanitizer and UndefinedBehaviorSanitizer.
# Exits non-zero on a crash.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/fuzz.sh
out=build/fuzz
mkdir -p "$out"

defs=(-std=c++20 -g -O1 -DASIO_STANDALONE -DASIO_SEPARATE_COMPILATION -DASIO_NO_DEPRECATED
      -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 -DASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=0
      -DASIO_DISABLE_AWAITABLE_FRAME_RECYCLING -Isrc)
# Files with coroutines are built with AddressSanitizer alone (clang 14 cannot instrument them
# for coverage or UndefinedBehaviorSanitizer); the rest with coverage and both sanitizers.
cov=(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
plain=(fuzz/trojan_packets_fuzz.cpp src/proxy/trojan/packet.cpp src/common/buf/buffered_reader.cpp
       src/common/buf/reader.cpp src/common/buf/writer.cpp src/common/buf/copy.cpp src/common/protocol/address_parser.cpp
       src/common/asio_impl.cpp)
sources=(
  fuzz/trojan_packets_fuzz.cpp
  src/proxy/trojan/packet.cpp
  src/common/buf/buffered_reader.cpp src/common/buf/buffer.cpp src/common/buf/multi_buffer.cpp
  src/common/buf/io_errors.cpp src/common/buf/reader.cpp src/common/buf/writer.cpp
  src/common/bytespool/bytespool.cpp src/common/bytespool/free_list.cpp
  src/common/errors/error.cpp src/common/errors/logging.cpp src/common/errors/multi_error.cpp
  src/common/log/handler.cpp src/common/log/message.cpp src/common/log/writer.cpp src/common/buf/copy.cpp
  src/common/protocol/address_parser.cpp src/common/protocol/headers.cpp
  src/common/net/address.cpp src/common/net/destination.cpp src/common/net/port.cpp src/common/net/network.cpp
  src/common/net/ip_or_domain.cpp src/common/closable.cpp src/common/platform/env_settings.cpp src/common/asio_impl.cpp
)
compile_objects trojan
clang++-14 -fsanitize=fuzzer,address,undefined "${objs[@]}" -lcrypto -o "$out/trojan_packets_fuzz"

corpus="$out/trojan_packets_corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
# Seeds: packet streams as a server sends them (IPv4, domain and IPv6 endpoints, an empty
# datagram, one announcing more than 8192 bytes, a truncated one).
python3 - "$corpus" <<'PY'
import socket, struct, sys
corpus = sys.argv[1]
def packet(atyp, addr, port, payload, length=None):
    if atyp == 1:
        a = b"\x01" + socket.inet_aton(addr)
    elif atyp == 3:
        a = b"\x03" + bytes([len(addr)]) + addr.encode()
    else:
        a = b"\x04" + socket.inet_pton(socket.AF_INET6, addr)
    n = len(payload) if length is None else length
    return a + struct.pack(">H", port) + struct.pack(">H", n) + b"\r\n" + payload
seeds = [
    b"\x00" + packet(1, "8.8.8.8", 53, bytes(30)) + packet(1, "1.1.1.1", 53, b"x" * 512),
    b"\x05" + packet(3, "example.com", 443, b"hello") + packet(4, "::1", 5353, b""),
    b"\x01" + packet(1, "127.0.0.1", 9, b"a" * 8192) + packet(1, "127.0.0.1", 9, b"b" * 20, 8193),
    b"\x09" + packet(3, "a", 1, b"short", 100),
]
for i, s in enumerate(seeds):
    open(f"{corpus}/seed{i:03d}", "wb").write(s)
PY

run_fuzzer fuzz_trojan_packets "$out/trojan_packets_fuzz" "$corpus" 200000 60 20000
