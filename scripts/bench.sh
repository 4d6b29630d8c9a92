#!/usr/bin/env bash
# Builds the micro-benchmarks in a release build and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/bench.sh
bench_build build/release $(cd bench && ls *_bench.cpp | sed 's/\.cpp$//')
# The routing benchmark's large geo files are generated, never committed.
python3 scripts/gen_geo_fixture.py build/release/bench_geo
export FENK_LOCATION_ASSET="$PWD/build/release/bench_geo"
for b in build/release/*_bench; do
  echo "== $b"
  "$b" "$@"
done
