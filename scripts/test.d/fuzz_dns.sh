#!/usr/bin/env bash
# A short fixed-seed libFuzzer run over the DNS message codec under AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero when the fuzzer finds a crash (the input is kept
# in build/fuzz/).
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz
mkdir -p "$out/dns_corpus"
clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc fuzz/dns_message_fuzz.cpp src/common/protocol/dns/message.cpp src/common/errors/error.cpp \
  src/common/net/address.cpp -o "$out/dns_message_fuzz"
status=0
"$out/dns_message_fuzz" -seed=1 -max_total_time="${FUZZ_SECONDS:-40}" -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$out/" "$out/dns_corpus" fuzz/corpus/dns >"$out/dns_message_fuzz.log" 2>&1 || status=$?
grep -E "^Done|ERROR|SUMMARY" "$out/dns_message_fuzz.log" || true
if ((status != 0)); then
  tail -n 60 "$out/dns_message_fuzz.log"
  echo "fuzz_dns: the fuzzer failed (status $status)"
fi
exit $status
