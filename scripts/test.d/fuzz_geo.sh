#!/usr/bin/env bash
# A short fixed-seed libFuzzer run over the geo data file reader (record scan, entry decoding)
# and the domain matcher built from what it decodes, under AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero on a crash.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/fuzz.sh
out=build/fuzz
mkdir -p "$out"

sources=(
  fuzz/geo_fuzz.cpp
  src/common/errors/error.cpp
  src/common/geodata/geodata.cpp
  src/common/platform/env_settings.cpp
  src/common/strmatcher/matchers.cpp src/common/strmatcher/ac_automaton.cpp src/common/strmatcher/mph_matcher.cpp
)
clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc "${sources[@]}" -lre2 -o "$out/geo_fuzz"

# Seed corpus: the fixtures encoded with protoc.
corpus="$out/geo_corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
for kind in geosite:GeoSiteList geoip:GeoIPList; do
  protoc -I tests/support/geo --encode="vexlo.geo.${kind#*:}" tests/support/geo/geo.proto \
    <"tests/support/geo/${kind%%:*}.txt" >"$corpus/${kind%%:*}.dat"
done

run_fuzzer fuzz_geo "$out/geo_fuzz" "$corpus" 200000 60 4096
