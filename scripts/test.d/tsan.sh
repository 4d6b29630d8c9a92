#!/usr/bin/env bash
# Builds the pipe, signal and task tests under ThreadSanitizer and runs them: the parts of the
# runtime that hand data and wake-ups across io threads. Also the handler and listener tests,
# whose objects are started and closed from outside their io threads.
# (-Wno-tsan: this compiler warns that the fences inside asio are invisible to the race
# detector; asio pairs them with atomics it also uses, so the warning is noise here.)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
targets=(test_transport_pipe test_common_signal test_common_task test_app_proxyman test_transport_internet_tcp)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXLO_SANITIZE=thread -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
cmake --build build/tsan -j2 --target "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
status=0
for t in "${targets[@]}"; do
  echo "== tsan $t"
  (cd build/tsan && "./$t" --gtest_brief=1) || status=1
done
exit $status
