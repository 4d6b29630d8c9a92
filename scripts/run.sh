#!/usr/bin/env bash
# Sets up the machine, builds a release vexlo-core and runs it in console mode, serving the
# control channel (drive it with build/release/vexloctl).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DVEXLO_TESTS=OFF
exec build/release/vexlo-core console
