#!/usr/bin/env bash
# The local proxy's end-to-end benchmark (release build): throughput, connections per second
# and memory per idle connection, through SOCKS -> dispatcher -> freedom against direct.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLO_BENCH=ON -DVEXLO_TESTS=OFF >/dev/null
cmake --build build/release -j2 --target fenk local_proxy_bench
build/release/local_proxy_bench "$@"
