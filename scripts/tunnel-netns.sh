# Sourced by scripts/demo-tunnel.sh and bench/tun.sh (as root): two network namespaces made
# here, a "server" one holding 203.0.113.10 and 1.1.1.1 (the adapter's first DNS server) on
# its loopback, and a "client" one that reaches them only through its default route over a
# veth pair (192.0.2.2 -> 192.0.2.1), with the server as its resolver. Sets srv, cli and tmp;
# background processes appended to `pids`, and everything made here, go at exit.
# Usage: tunnel_netns PREFIX
tunnel_netns() {
  local prefix=$1
  tmp=$(mktemp -d)
  srv=$prefix-srv-$$ cli=$prefix-cli-$$
  pids=()
  trap tunnel_netns_cleanup EXIT
  ip netns add "$srv"; ip netns add "$cli"
  ip link add "$prefix-a$$" type veth peer name "$prefix-b$$"
  ip link set "$prefix-a$$" netns "$cli"; ip link set "$prefix-b$$" netns "$srv"
  ip -n "$cli" link set lo up; ip -n "$srv" link set lo up
  ip -n "$cli" addr add 192.0.2.2/24 dev "$prefix-a$$"; ip -n "$cli" link set "$prefix-a$$" up
  ip -n "$srv" addr add 192.0.2.1/24 dev "$prefix-b$$"; ip -n "$srv" link set "$prefix-b$$" up
  ip -n "$srv" addr add 203.0.113.10/32 dev lo
  ip -n "$srv" addr add 1.1.1.1/32 dev lo
  ip -n "$cli" route add default via 192.0.2.1
  mkdir -p "/etc/netns/$cli"; echo "nameserver 192.0.2.1" > "/etc/netns/$cli/resolv.conf"
}

tunnel_netns_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns pids "$cli" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns pids "$srv" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  rm -rf "/etc/netns/$cli" "$tmp"
}

# Starts vexlo-core console from $build in the client namespace with its control socket and
# program data under $tmp, and waits for the socket.
tunnel_console() {
  export VEXLO_CONTROL_SOCKET=$tmp/ctl.sock ProgramData=$tmp/pd
  ip netns exec "$cli" "$build/vexlo-core" console >"$tmp/console.out" 2>&1 & pids+=($!)
  local _
  for _ in $(seq 300); do [[ -S $tmp/ctl.sock ]] && return 0; sleep 0.1; done
  echo "vexlo-core did not start: $(cat "$tmp/console.out")" >&2
  return 1
}
