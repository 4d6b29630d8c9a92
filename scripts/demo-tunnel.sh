#!/usr/bin/env bash
# Shows the tunnel doing its job, as root: a "server" namespace with a web server and
# dnsmasq, a "client" namespace that reaches them through its default route; vexlo-core runs
# in the client namespace, connects with a freedom outbound, and curl and a DNS query pass
# through the adapter VexloVPN. Everything made here is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/release}
[[ -x $build/vexlo-core ]] || { "$root/scripts/build.sh" release >/dev/null; }
tmp=$(mktemp -d)
srv=vxdemo-srv-$$ cli=vxdemo-cli-$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  rm -rf "/etc/netns/$cli" "$tmp"
}
trap cleanup EXIT
ip netns add "$srv"; ip netns add "$cli"
ip link add vxd-a$$ type veth peer name vxd-b$$
ip link set vxd-a$$ netns "$cli"; ip link set vxd-b$$ netns "$srv"
ip -n "$cli" link set lo up; ip -n "$srv" link set lo up
ip -n "$cli" addr add 192.0.2.2/24 dev vxd-a$$; ip -n "$cli" link set vxd-a$$ up
ip -n "$srv" addr add 192.0.2.1/24 dev vxd-b$$; ip -n "$srv" link set vxd-b$$ up
ip -n "$srv" addr add 203.0.113.10/32 dev lo
ip -n "$cli" route add default via 192.0.2.1
mkdir -p "/etc/netns/$cli" "$tmp/www"; echo "nameserver 192.0.2.1" > "/etc/netns/$cli/resolv.conf"
echo "hello through the tunnel" > "$tmp/www/index.html"
ip netns exec "$srv" python3 -m http.server 8080 --bind 203.0.113.10 --directory "$tmp/www" >/dev/null 2>&1 & pids+=($!)
ip netns exec "$srv" dnsmasq -d -k --port=53 --listen-address=203.0.113.10 --bind-interfaces --no-resolv --no-hosts \
  --address=/demo.test/198.51.100.7 >/dev/null 2>&1 & pids+=($!)
export VEXLO_CONTROL_SOCKET=$tmp/ctl.sock ProgramData=$tmp/pd
ip netns exec "$cli" "$build/vexlo-core" console >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do [[ -S $tmp/ctl.sock ]] && break; sleep 0.1; done
echo '{"outbounds":[{"protocol":"freedom","tag":"direct"}]}' > "$tmp/config.json"
echo "== before"; ip -n "$cli" route
"$build/vexloctl" connect --config "$tmp/config.json" --server 203.0.113.99 --name Demo
echo "== connected"; ip -n "$cli" route; ip -n "$cli" rule
echo "== curl"; ip netns exec "$cli" curl -sS http://203.0.113.10:8080/
echo "== dns"; ip netns exec "$cli" dig +short @203.0.113.10 demo.test
echo "== adapter packets in, out"; ip netns exec "$cli" cat /sys/class/net/VexloVPN/statistics/{rx,tx}_packets
echo "== access log (engine)"; "$build/vexloctl" log | tail -3
"$build/vexloctl" disconnect
echo "== after"; ip -n "$cli" route
