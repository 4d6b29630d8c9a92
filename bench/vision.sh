#!/usr/bin/env bash
# Vision throughput: 1 GiB over HTTPS (TLS 1.3, TLS_AES_128_GCM_SHA256) from a loopback nginx,
# once directly and once through fenk's SOCKS inbound -> VLESS + TLS + Vision ->
# vless-test-server -> nginx, in the same run. Inside the tunnel the inner TLS goes direct after
# the switch, so the outer TLS costs only the handshake. Prints the medians of BENCH_RUNS (3)
# paired runs and the median ratio, and the CPU time fenk and the server spent per tunnelled GiB.
#
#   bench/vision.sh [BUILD_DIR]   (default: a release build in build/release, made here)
#   VISION_BENCH_MIB=N sets the size (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/bench.sh
build=${1:-build/release}
bench_build "$build" fenk vless-test-server
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f "$tmp/nginx.pid" ]] && nginx -c "$tmp/nginx.conf" -s stop 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT


openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=benchca -days 2 \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=test.example \
  -keyout "$tmp/leaf.key" -out "$tmp/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:test.example,IP:127.0.0.1\n' >"$tmp/ext"
openssl x509 -req -in "$tmp/leaf.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/ext" -out "$tmp/leaf.pem" 2>/dev/null

mkdir -p "$tmp/www"
head -c $((${VISION_BENCH_MIB:-1024} * 1024 * 1024)) /dev/urandom >"$tmp/www/big.bin"
np=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
user root; worker_processes 1; pid $tmp/nginx.pid; error_log $tmp/error.log;
events {}
http { access_log off; sendfile on;
  server { listen 127.0.0.1:$np ssl; root $tmp/www; ssl_certificate $tmp/leaf.pem; ssl_certificate_key $tmp/leaf.key;
           ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256; } }
CONF
nginx -c "$tmp/nginx.conf"
wait_port "$np"

uuid=b831381d-6324-4d53-ad4f-8cda48b30811
vp=$(free_port)
"$build/vless-test-server" --security tls --cert "$tmp/leaf.pem" --key "$tmp/leaf.key" --port "$vp" --uuid "$uuid" \
  --log "$tmp/server.log" --no-fragment &
pids+=($!)
server_pid=$!
sp=$(free_port)
cat >"$tmp/fenk.json" <<JSON
{"log": {"loglevel": "warning", "error": "$tmp/fenk.log"},
 "inbounds": [{"listen": "127.0.0.1", "port": $sp, "protocol": "socks", "settings": {}}],
 "outbounds": [{"protocol": "vless", "settings": {"address": "127.0.0.1", "port": $vp, "id": "$uuid",
   "encryption": "none", "flow": "mirt-dobb-vision"},
   "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": {"serverName": "test.example",
     "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificateFile": "$tmp/ca.pem"}]}}}]}
JSON
"$build/fenk" run -c "$tmp/fenk.json" >"$tmp/fenk.out" 2>&1 &
pids+=($!)
fenk_pid=$!
wait_port "$vp"
wait_port "$sp"

url="https://test.example:$np/big.bin"
common=(-sS --fail -o /dev/null --cacert "$tmp/ca.pem" --resolve "test.example:$np:127.0.0.1" -w '%{speed_download}')
runs=() fenk_cpu=() server_cpu=()
for _ in $(seq "${BENCH_RUNS:-3}"); do
  runs+=("$(curl "${common[@]}" "$url")")
  f0=$(cpu_ticks "$fenk_pid") s0=$(cpu_ticks "$server_pid")
  runs+=("$(curl "${common[@]}" -x "socks5://127.0.0.1:$sp" "$url")")
  fenk_cpu+=("$(($(cpu_ticks "$fenk_pid") - f0))") server_cpu+=("$(($(cpu_ticks "$server_pid") - s0))")
done
echo "server switches to direct: $(grep -c "switched to the raw connection" "$tmp/server.log" || true)"
bench_cpu_report "$(python3 -c "print(${VISION_BENCH_MIB:-1024} / 1024)")" "${fenk_cpu[@]}" "${server_cpu[@]}"
bench_report "direct loopback HTTPS:" "VLESS + TLS + Vision:" 0.7 "${runs[@]}"
