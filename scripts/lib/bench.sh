# Sourced by the bench/ scripts: the one release build they all run from, and small helpers.
#   bench_build DIR TARGET...   configure DIR as the release bench build (benches and test
#                               servers on) unless it is another folder the caller passed, and
#                               build the targets there.
bench_build() {
  local dir=$1; shift
  source "$(dirname "${BASH_SOURCE[0]}")/../env.sh"
  if [[ "$dir" == build/release || ! -f "$dir/build.ninja" ]]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLO_BENCH=ON -DVEXLO_TESTS=ON >/dev/null
  fi
  nice cmake --build "$dir" -j2 --target "$@"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 300); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "port $1 never opened" >&2
  return 1
}
