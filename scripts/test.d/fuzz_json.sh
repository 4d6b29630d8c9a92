#!/usr/bin/env bash
# Builds the JSON fuzz target with libFuzzer, ASan and UBSan, and runs it for a short
# fixed-seed session. Exits non-zero when the fuzzer finds a crash (the input is kept in
# build/fuzz/).
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz
mkdir -p "$out/json_corpus"
clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc fuzz/json_fuzz.cpp src/common/json/json.cpp src/common/encoding/utf8.cpp src/infra/conf/json/reader.cpp -o "$out/json_fuzz"
status=0
"$out/json_fuzz" -seed=1 -max_total_time="${FUZZ_SECONDS:-40}" -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$out/" "$out/json_corpus" fuzz/corpus/json >"$out/json_fuzz.log" 2>&1 || status=$?
grep -E "^Done|ERROR|SUMMARY" "$out/json_fuzz.log" || true
if ((status != 0)); then
  tail -n 60 "$out/json_fuzz.log"
  echo "fuzz_json: the fuzzer failed (status $status)"
fi
exit $status
