#!/usr/bin/env bash
# Side by side against the same real servers, each client reached through SOCKS by curl:
#   our Shadowsocks outbound vs ss-local (ss-server, aes-256-gcm), and
#   our Trojan outbound vs the trojan client (the trojan server, TLS 1.3);
# and our Shadowsocks outbound alone with each of the other AEAD ciphers (aes-128-gcm,
# chacha20-ietf-poly1305, xchacha20-ietf-poly1305) against ss-server.
# For each: 1 GiB down and 1 GiB up (sha256 checked both ways), throughput and the client
# process's CPU seconds per GiB. Targets: ours not slower, and half the peer's CPU or less.
#   bench/ss_trojan.sh [--ss-check] [BUILD_DIR]   (default: a release build in build/release, made here)
# --ss-check: only our Shadowsocks client, every cipher, both ways, sha256 checked, no peers'
# clients (the test suite runs this; it fails on any mismatch).
# BENCH_MIB=N moves N MiB instead of 1024 (a quick check of the script itself).
# BENCH_SYSCALLS=1 also counts each client's system calls per GiB (perf stat, attached per transfer).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/bench.sh
check=false
if [[ ${1:-} == --ss-check ]]; then check=true; shift; fi
build=${1:-build/release}
bench_build "$build" fenk
mib=${BENCH_MIB:-1024}
count_syscalls=${BENCH_SYSCALLS:-0}
fenk=$PWD/$build/fenk
ciphers=(aes-256-gcm aes-128-gcm chacha20-ietf-poly1305 xchacha20-ietf-poly1305)
need=("$fenk" ss-server ss-local trojan nginx curl openssl)
[[ $count_syscalls == 1 ]] && need+=(perf)
for p in "${need[@]}"; do
  command -v "$p" >/dev/null || { echo "missing: $p (scripts/setup.sh installs the peers)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start() { "$@" >>"$work/peers.log" 2>&1 & pids+=($!); }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tck=$(getconf CLK_TCK)
div() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0 ? a / b : 0) }'; }

# The 1 GiB body and nginx serving it (and storing uploads).
mkdir -p "$work/www" "$work/up/upload" "$work/tmp"
{ openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 \
  -in /dev/zero 2>/dev/null || true; } | head -c $((mib * 1048576)) > "$work/www/big.bin"
sum=$(sha256sum "$work/www/big.bin" | cut -c1-64)
web=$(free_port)
cat > "$work/nginx.conf" <<CONF
user root; worker_processes 1; pid $work/nginx.pid; error_log $work/nginx.err; daemon off;
events { worker_connections 1024; }
http { access_log off; sendfile on; client_body_temp_path $work/tmp;
  server { listen 127.0.0.1:$web; root $work/www;
    location /upload/ { root $work/up; dav_methods PUT; client_max_body_size 0; } } }
CONF
start nginx -c "$work/nginx.conf"
wait_port "$web"

# The servers: one ss-server per cipher.
declare -A ss_of
for c in "${ciphers[@]}"; do
  ss_of[$c]=$(free_port)
  start ss-server -s 127.0.0.1 -p "${ss_of[$c]}" -k benchpass -m "$c" -t 600
done
ss=${ss_of[aes-256-gcm]}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=test.example \
  -addext subjectAltName=DNS:test.example -days 2 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
tj=$(free_port)
cat > "$work/trojan-server.json" <<CONF
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $tj, "remote_addr": "127.0.0.1", "remote_port": $web,
 "password": ["benchpass"], "log_level": 2, "ssl": {"cert": "$work/cert.pem", "key": "$work/key.pem", "alpn": ["http/1.1"]}}
CONF
start trojan -c "$work/trojan-server.json"
for c in "${ciphers[@]}"; do wait_port "${ss_of[$c]}"; done
wait_port "$tj"

# The clients, each a SOCKS proxy on its own port.
fenk_doc() {  # PORT OUTBOUND
  cat <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $1, "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [$2]}
CONF
}
ss_doc() {  # PORT CIPHER
  fenk_doc "$1" '{"protocol": "shadowsocks", "settings": {"address": "127.0.0.1", "port": '"${ss_of[$2]}"', "method": "'"$2"'", "password": "benchpass"}}'
}
peer_ss=$(free_port); our_tj=$(free_port); peer_tj=$(free_port)
fenk_doc "$our_tj" '{"protocol": "trojan", "settings": {"address": "127.0.0.1", "port": '"$tj"', "password": "benchpass"},
  "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": {"serverName": "test.example", "minVersion": "1.3",
  "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificateFile": "'"$work/cert.pem"'"}]}}}' > "$work/our-tj.json"
cat > "$work/trojan-client.json" <<CONF
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $peer_tj, "remote_addr": "127.0.0.1", "remote_port": $tj,
 "password": ["benchpass"], "log_level": 2, "ssl": {"verify": true, "cert": "$work/cert.pem", "sni": "test.example"}}
CONF
declare -A pid_of port_of
# Our Shadowsocks clients: "our-ss" (aes-256-gcm, compared with ss-local) and one per other cipher.
ours=()
for c in "${ciphers[@]}"; do
  name=our-ss; [[ $c == aes-256-gcm ]] || name=our-ss/$c
  port_of[$name]=$(free_port); ours+=("$name")
  ss_doc "${port_of[$name]}" "$c" > "$work/${name//\//-}.json"
  start nice -n 10 "$fenk" run -c "$work/${name//\//-}.json"; pid_of[$name]=$!
done
if $check; then
  names=("${ours[@]}")
else
  start nice -n 10 ss-local -s 127.0.0.1 -p "$ss" -l "$peer_ss" -b 127.0.0.1 -k benchpass -m aes-256-gcm -t 600; pid_of[ss-local]=$!
  start nice -n 10 "$fenk" run -c "$work/our-tj.json"; pid_of[our-trojan]=$!
  start nice -n 10 trojan -c "$work/trojan-client.json"; pid_of[trojan-client]=$!
  port_of[ss-local]=$peer_ss; port_of[our-trojan]=$our_tj; port_of[trojan-client]=$peer_tj
  names=(our-ss ss-local our-trojan trojan-client "${ours[@]:1}")
fi
for k in "${!port_of[@]}"; do wait_port "${port_of[$k]}"; done

# One transfer: prints "seconds cpu_seconds syscalls" (syscalls 0 unless counted) and checks
# the body's sha256.
measure() {  # NAME down|up
  local name=$1 dir=$2 pid=${pid_of[$1]} port=${port_of[$1]} t0 t1 c0 c1 got perf_pid= calls=0
  if [[ $count_syscalls == 1 ]]; then
    perf stat -x, -e raw_syscalls:sys_enter -p "$pid" -o "$work/perf.out" 2>/dev/null & perf_pid=$!
    sleep 0.5  # attached before the transfer starts
  fi
  c0=$(cpu_ticks "$pid"); t0=$(date +%s.%N)
  if [[ $dir == down ]]; then
    got=$(curl -sS --max-time 900 -x "socks5h://127.0.0.1:$port" "http://127.0.0.1:$web/big.bin" | sha256sum | cut -c1-64)
  else
    local file=${name//\//-}
    curl -sS --max-time 900 -o /dev/null -x "socks5h://127.0.0.1:$port" -T "$work/www/big.bin" "http://127.0.0.1:$web/upload/$file"
    got=$(sha256sum "$work/up/upload/$file" | cut -c1-64); rm -f "$work/up/upload/$file"
  fi
  t1=$(date +%s.%N); c1=$(cpu_ticks "$pid")
  if [[ -n $perf_pid ]]; then
    kill -INT "$perf_pid"; wait "$perf_pid" || true
    calls=$(awk -F, '/raw_syscalls/ { print $1 }' "$work/perf.out")
  fi
  [[ $got == "$sum" ]] || { echo "$name $dir: sha256 mismatch" >&2; exit 1; }
  awk -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" -v tck="$tck" -v n="${calls:-0}" 'BEGIN { print t1 - t0, (c1 - c0) / tck, n }'
}

printf '%-38s %-4s %10s %12s %14s\n' client dir MiB/s cpu_s/GiB syscalls/GiB
declare -A rate cpu
for dir in down up; do
  for name in "${names[@]}"; do
    m=$(measure "$name" "$dir")
    read -r secs cpus calls <<<"$m"
    rate[$name/$dir]=$(awk -v s="$secs" -v m="$mib" 'BEGIN { print m / s }')
    cpu[$name/$dir]=$(awk -v c="$cpus" -v m="$mib" 'BEGIN { print c * 1024 / m }')
    printf '%-38s %-4s %10.1f %12.2f %14.0f\n' "$name" "$dir" "${rate[$name/$dir]}" "${cpu[$name/$dir]}" \
      "$(awk -v c="$calls" -v m="$mib" 'BEGIN { print c * 1024 / m }')"
  done
done
if $check; then
  echo "ss_trojan --ss-check: ${#names[@]} ciphers x 2 directions x $mib MiB intact"
  exit 0
fi
echo
printf '%-22s %-4s %16s %16s\n' pair dir 'speed ours/peer' 'cpu ours/peer'
for pair in "our-ss ss-local" "our-trojan trojan-client"; do
  set -- $pair
  for dir in down up; do
    printf '%-22s %-4s %16.2f %16.2f\n' "$1 vs $2" "$dir" "$(div "${rate[$1/$dir]}" "${rate[$2/$dir]}")" \
      "$(div "${cpu[$1/$dir]}" "${cpu[$2/$dir]}")"
  done
done
