#!/usr/bin/env bash
# Sets up the machine, builds the release programs and runs the main job: the engine as a
# local proxy (SOCKS 4/4a/5 and HTTP on 127.0.0.1:10808, direct outbound) with the example
# document. `scripts/run.sh console` runs the service in console mode instead, serving the
# control channel (drive it with build/release/vexloctl).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/env.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DVEXLO_TESTS=OFF
if [[ "${1:-}" == console ]]; then
  exec build/release/vexlo-core console
fi
exec build/release/fenk run -c examples/local-proxy.json
