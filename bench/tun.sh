#!/usr/bin/env bash
# TUN forwarder figures, as root, in two namespaces made here: bulk TCP throughput through
# adapter -> forwarder -> SOCKS -> engine -> freedom against the same transfer directly between
# the namespaces (same run), the service's CPU time per GiB moved, and its resident memory per
# open TCP flow through the adapter. BUILD selects the build folder (default build/release).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/release}
size_mib=${SIZE_MIB:-1024}
flows=${FLOWS:-1000}
tmp=$(mktemp -d)
srv=vxbench-srv-$$ cli=vxbench-cli-$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f $tmp/nginx.pid ]] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  rm -rf "/etc/netns/$cli" "$tmp"
}
trap cleanup EXIT
ip netns add "$srv"; ip netns add "$cli"
ip link add vxb-a$$ type veth peer name vxb-b$$
ip link set vxb-a$$ netns "$cli"; ip link set vxb-b$$ netns "$srv"
ip -n "$cli" link set lo up; ip -n "$srv" link set lo up
ip -n "$cli" addr add 192.0.2.2/24 dev vxb-a$$; ip -n "$cli" link set vxb-a$$ up
ip -n "$srv" addr add 192.0.2.1/24 dev vxb-b$$; ip -n "$srv" link set vxb-b$$ up
ip -n "$srv" addr add 203.0.113.10/32 dev lo
ip -n "$cli" route add default via 192.0.2.1
mkdir -p "/etc/netns/$cli" "$tmp/www"; echo "nameserver 192.0.2.1" > "/etc/netns/$cli/resolv.conf"
truncate -s "${size_mib}M" "$tmp/www/big"; echo x > "$tmp/www/small"
cat > "$tmp/nginx.conf" <<CONF
user root; worker_processes 1; pid $tmp/nginx.pid; error_log $tmp/nginx-error.log;
events { worker_connections 16384; }
http { access_log off; sendfile on; keepalive_timeout 600s;
       server { listen 203.0.113.10:8080 backlog=4096; root $tmp/www; } }
CONF
ip netns exec "$srv" nginx -c "$tmp/nginx.conf"
fetch() { ip netns exec "$cli" curl -s -o /dev/null -w '%{speed_download}' "http://203.0.113.10:8080/big"; }
direct=$(fetch)

export VEXLO_CONTROL_SOCKET=$tmp/ctl.sock ProgramData=$tmp/pd
ip netns exec "$cli" "$build/vexlo-core" console >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do [[ -S $tmp/ctl.sock ]] && break; sleep 0.1; done
core=$(pgrep -P "${pids[0]}" -x vexlo-core || echo "${pids[0]}")
echo '{"outbounds":[{"protocol":"freedom","tag":"direct"}]}' > "$tmp/config.json"
"$build/vexloctl" connect --config "$tmp/config.json" --server 203.0.113.99 --name Bench >/dev/null
ticks() { awk '{print $14 + $15}' "/proc/$core/stat"; }
t0=$(ticks)
tunnel=$(fetch)
t1=$(ticks)
hz=$(getconf CLK_TCK)
cpu_per_gib=$(echo "($t1 - $t0) / $hz / ($size_mib / 1024)" | bc -l)

rss() { awk '/VmRSS/ {print $2}' "/proc/$core/status"; }
r0=$(rss)
cat > "$tmp/hold.py" <<PY
import socket, sys, time
socks = []
for i in range(int(sys.argv[1])):
    s = socket.create_connection(("203.0.113.10", 8080), timeout=60)
    s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n"); s.recv(1024)
    socks.append(s)
print("open", flush=True)
time.sleep(30)
PY
ip netns exec "$cli" python3 "$tmp/hold.py" "$flows" > "$tmp/hold.out" & hold=$!
for _ in $(seq 600); do grep -q open "$tmp/hold.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
r1=$(rss)
kill $hold 2>/dev/null || true
"$build/vexloctl" disconnect >/dev/null

printf 'direct:           %8.1f MB/s\n' "$(echo "$direct / 1000000" | bc -l)"
printf 'through tunnel:   %8.1f MB/s  (%.2f of direct)\n' "$(echo "$tunnel / 1000000" | bc -l)" "$(echo "$tunnel / $direct" | bc -l)"
printf 'service CPU:      %8.2f s per GiB moved\n' "$cpu_per_gib"
printf 'memory per flow:  %8.1f KiB (%d open flows, resident %d -> %d KiB)\n' "$(echo "($r1 - $r0) / $flows" | bc -l)" "$flows" "$r0" "$r1"
