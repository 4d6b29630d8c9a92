#!/usr/bin/env bash
# Shows the tunnel doing its job, as root: a "server" namespace with a web server and
# dnsmasq, a "client" namespace that reaches them through its default route; vexlo-core runs
# in the client namespace, connects with a freedom outbound, and curl and a DNS query pass
# through the adapter VexloVPN. Everything made here is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/release}
[[ -x $build/vexlo-core ]] || { "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null; }
source "$root/scripts/tunnel-netns.sh"
tunnel_netns vxd
mkdir -p "$tmp/www"; echo "hello through the tunnel" > "$tmp/www/index.html"
ip netns exec "$srv" python3 -m http.server 8080 --bind 203.0.113.10 --directory "$tmp/www" >/dev/null 2>&1 & pids+=($!)
ip netns exec "$srv" dnsmasq -d -k --port=53 --listen-address=203.0.113.10,1.1.1.1 --bind-interfaces --no-resolv --no-hosts \
  --address=/demo.test/198.51.100.7 >/dev/null 2>&1 & pids+=($!)
tunnel_console
echo '{"outbounds":[{"protocol":"freedom","tag":"direct"}]}' > "$tmp/config.json"
echo "== before"; ip -n "$cli" route
"$build/vexloctl" connect --config "$tmp/config.json" --server 203.0.113.99 --name Demo
echo "== connected"; ip -n "$cli" route; ip -n "$cli" rule
echo "== curl"; ip netns exec "$cli" curl -sS http://203.0.113.10:8080/
echo "== dns (the system resolver, now the adapter's servers)"; ip netns exec "$cli" dig +short demo.test
echo "== adapter packets in, out"; ip netns exec "$cli" cat /sys/class/net/VexloVPN/statistics/{rx,tx}_packets
echo "== access log (engine)"; "$build/vexloctl" log | tail -3
"$build/vexloctl" disconnect
echo "== after"; ip -n "$cli" route
