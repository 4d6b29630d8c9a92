#!/usr/bin/env bash
# TUN forwarder figures, as root, in the namespaces of scripts/tunnel-netns.sh: iperf3 TCP
# throughput through adapter -> forwarder -> SOCKS -> engine -> freedom against iperf3
# directly between the same namespaces (same run), the service's CPU time per GiB moved
# through the tunnel, and its resident memory per open TCP flow through the adapter.
# BUILD selects the build folder (default build/release); SECONDS_EACH the length of each
# iperf3 run; FLOWS the number of flows held open.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/release}
(cd "$root" && source scripts/lib/bench.sh && bench_build "$build" fenk vexlo-core vexloctl)
secs=${SECONDS_EACH:-10}
flows=${FLOWS:-1000}
for p in iperf3 nginx python3 bc; do command -v $p >/dev/null || { echo "$p missing (scripts/setup.sh)" >&2; exit 1; }; done
source "$root/scripts/tunnel-netns.sh"
tunnel_netns vxb

ip netns exec "$srv" iperf3 -s -B 203.0.113.10 >/dev/null 2>&1 & pids+=($!)
mkdir -p "$tmp/www"; echo x > "$tmp/www/small"
cat > "$tmp/nginx.conf" <<CONF
user root; worker_processes 1; daemon off; pid $tmp/nginx.pid; error_log $tmp/nginx-error.log;
events { worker_connections 16384; }
http { access_log off; keepalive_timeout 600s; keepalive_requests 100000;
       server { listen 203.0.113.10:8080 backlog=4096; root $tmp/www; } }
CONF
ip netns exec "$srv" nginx -c "$tmp/nginx.conf" & pids+=($!)
for _ in $(seq 100); do ip netns exec "$srv" ss -ltn | grep -q ':5201' && break; sleep 0.1; done

# Bytes per second received, and bytes moved, of one iperf3 TCP run from the client.
iperf() {
  ip netns exec "$cli" iperf3 -c 203.0.113.10 -t "$secs" -J > "$tmp/iperf.json"
  python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["end"]["sum_received"]; print(e["bits_per_second"]/8, e["bytes"])' "$tmp/iperf.json"
}
read -r direct _ < <(iperf)

tunnel_console
core=$(pgrep -P "${pids[-1]}" -x vexlo-core || echo "${pids[-1]}")
echo '{"log":{"loglevel":"warning","access":"none"},"outbounds":[{"protocol":"freedom","tag":"direct"}]}' > "$tmp/config.json"
"$build/vexloctl" connect --config "$tmp/config.json" --server 203.0.113.99 --name Bench >/dev/null
ticks() { awk '{print $14 + $15}' "/proc/$core/stat"; }
t0=$(ticks)
read -r tunnel moved < <(iperf)
t1=$(ticks)
hz=$(getconf CLK_TCK)
cpu_per_gib=$(echo "($t1 - $t0) / $hz / ($moved / 1073741824)" | bc -l)

rss() { awk '/VmRSS/ {print $2}' "/proc/$core/status"; }
r0=$(rss)
cat > "$tmp/hold.py" <<PY
import socket, sys, time
socks = []
for i in range(int(sys.argv[1])):
    s = socket.create_connection(("203.0.113.10", 8080), timeout=120)
    s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n"); s.recv(1024)
    socks.append(s)
print("open", flush=True)
time.sleep(600)
PY
ip netns exec "$cli" python3 "$tmp/hold.py" "$flows" > "$tmp/hold.out" & hold=$!; pids+=($hold)
for _ in $(seq 1200); do grep -q open "$tmp/hold.out" 2>/dev/null && break; sleep 0.1; done
r1=$(rss)
kill $hold 2>/dev/null || true
"$build/vexloctl" disconnect >/dev/null

printf 'direct:           %8.1f MB/s\n' "$(echo "$direct / 1000000" | bc -l)"
printf 'through tunnel:   %8.1f MB/s  (%.2f of direct)\n' "$(echo "$tunnel / 1000000" | bc -l)" "$(echo "$tunnel / $direct" | bc -l)"
printf 'service CPU:      %8.2f s per GiB moved\n' "$cpu_per_gib"
printf 'memory per flow:  %8.1f KiB (%d open flows, resident %d -> %d KiB)\n' "$(echo "($r1 - $r0) / $flows" | bc -l)" "$flows" "$r0" "$r1"
