#!/usr/bin/env bash
# VLESS over REALITY (no flow) against direct loopback, in the same run: 1 GiB from nginx
# fetched by curl directly and through SOCKS -> VLESS + REALITY -> vless-test-server (our
# REALITY acceptor and VLESS server in one process) -> nginx. Prints the medians of
# BENCH_RUNS (3) paired runs and the median ratio, and the CPU time fenk and the server spent
# per tunnelled GiB (medians; steadier than the wall rates while other work shares the cores).
#   bench/reality.sh [BUILD_DIR]     (default: a release build in build/release)
#   FLOW=mirt-dobb-vision adds the Vision flow (the body is plain HTTP, so Vision pads it all
#   the way); TARGET sets the printed target.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/bench.sh
build=${1:-build/release}
bench_build "$build" fenk vless-test-server
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.conf" ] && nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"
mkdir -p "$work/www"
head -c 1073741824 /dev/urandom > "$work/www/big.bin"
nginx_port=$(free_port)
cat > "$work/nginx.conf" <<NGINX
worker_processes 1; pid $work/nginx.pid; error_log $work/error.log; daemon on;
events {} http { access_log off; sendfile on; server { listen 127.0.0.1:$nginx_port; root $work/www; } }
NGINX
nginx -c "$work/nginx.conf"

uuid=6f1c1e94-4b52-4a8e-9a52-2d6c39b7f0a1
keys=$("$build/fenk" x25519)
priv=$(sed -n 's/^PrivateKey: //p' <<<"$keys")
pub=$(sed -n 's/^PublicKey: //p' <<<"$keys")
# Strangers would be forwarded to the fallback port; the bench sends none.
server_port=$(free_port)
"$build/vless-test-server" --port "$server_port" --uuid "$uuid" --no-fragment --security reality \
  --reality-key "$priv" --short-id 0123 --server-name test.example --fallback "$nginx_port" >"$work/server.out" 2>&1 &
pids+=($!)
server_pid=$!
wait_port "$server_port"
socks_port=$(free_port)
cat > "$work/fenk.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $socks_port, "protocol": "socks", "settings": {"auth": "noauth"}}],
 "outbounds": [{"protocol": "vless", "settings": {"address": "127.0.0.1", "port": $server_port, "id": "$uuid",
   "encryption": "none"${FLOW:+, \"flow\": \"$FLOW\"}}, "streamSettings": {"network": "raw", "security": "reality", "realitySettings": {
   "serverName": "test.example", "password": "$pub", "shortId": "0123"}}}]}
JSON
"$build/fenk" run -c "$work/fenk.json" >"$work/fenk.out" 2>&1 &
pids+=($!)
fenk_pid=$!
for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/$socks_port) 2>/dev/null && break; sleep 0.1; done

url=http://127.0.0.1:$nginx_port/big.bin
runs=() fenk_cpu=() server_cpu=()
for _ in $(seq "${BENCH_RUNS:-3}"); do
  runs+=("$(curl -sS --fail -o /dev/null -w '%{speed_download}' "$url")")
  f0=$(cpu_ticks "$fenk_pid") s0=$(cpu_ticks "$server_pid")
  runs+=("$(curl -sS --fail -o /dev/null -w '%{speed_download}' -x socks5h://127.0.0.1:$socks_port "$url")")
  fenk_cpu+=("$(($(cpu_ticks "$fenk_pid") - f0))") server_cpu+=("$(($(cpu_ticks "$server_pid") - s0))")
done
# One more tunnelled run, untimed (hashing would compete for the same two cores), checks the body.
want=$(sha256sum <"$work/www/big.bin" | cut -c1-64)
got=$(curl -sS --fail -x socks5h://127.0.0.1:$socks_port "$url" | sha256sum | cut -c1-64)
[[ $got == "$want" ]] || { echo "sha256 mismatch through the tunnel" >&2; exit 1; }
echo "sha256 of the tunnelled 1 GiB body: exact"
bench_cpu_report 1 "${fenk_cpu[@]}" "${server_cpu[@]}"
bench_report "direct loopback:" "VLESS + REALITY${FLOW:+ + $FLOW}:" "${TARGET:-0.4}" "${runs[@]}"
