#!/usr/bin/env bash
# The local proxy's end-to-end benchmark (release build): throughput, connections per second
# and memory per idle connection, through SOCKS -> dispatcher -> freedom against direct.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/bench.sh
bench_build build/release fenk local_proxy_bench
build/release/local_proxy_bench "$@"
