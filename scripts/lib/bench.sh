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
# bench_report DIRECT_LABEL OTHER_LABEL TARGET D1 O1 [D2 O2 ...]: rates in bytes/s of paired runs
# (direct, then the path under test); prints the medians and the median of the per-run ratios.
bench_report() {
  python3 - "$@" <<'PY'
import statistics, sys
dl, ol, target, *v = sys.argv[1:]
d, o = [float(x) for x in v[0::2]], [float(x) for x in v[1::2]]
ratios = [b / a for a, b in zip(d, o)]
print(f"{dl:28s} {statistics.median(d) / 2**20:9.1f} MiB/s")
print(f"{ol:28s} {statistics.median(o) / 2**20:9.1f} MiB/s")
print(f"ratio (median of {len(ratios)} runs): {statistics.median(ratios):.3f}  (runs: {' '.join(f'{r:.2f}' for r in ratios)}; target >= {target})")
PY
}
# CPU ticks (user + system) a process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# bench_cpu_report GIB A1 .. An B1 .. Bn: the medians of the CPU ticks fenk (A) and the server
# (B) spent per tunnelled run of GIB GiB, in seconds per GiB.
bench_cpu_report() {
  python3 - "$(getconf CLK_TCK)" "$@" <<'PY'
import statistics, sys
hz, gib = float(sys.argv[1]), float(sys.argv[2]); v = sys.argv[3:]; n = len(v) // 2
f, s = (statistics.median(map(float, x)) / hz / gib for x in (v[:n], v[n:]))
print(f"CPU per tunnelled GiB (median): fenk {f:.2f} s, server {s:.2f} s")
PY
}
