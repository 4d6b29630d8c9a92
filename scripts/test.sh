#!/usr/bin/env bash
# Sets up the machine, builds the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
scripts/setup.sh
source scripts/env.sh
scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DVEXLO_SANITIZE=address,undefined
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
(cd build/asan && ctest --output-on-failure -j2 --timeout 900) || status=$?
for extra in scripts/test.d/*.sh; do
  [[ -e "$extra" ]] || continue
  echo "== $extra"
  bash "$extra" || status=1
done
echo "test.sh: finished in $(( $(date +%s) - start )) s, status $status"
exit $status
