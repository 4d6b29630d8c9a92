#!/usr/bin/env bash
# Installs every Debian package that the build and the test suite need. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail

packages=(
  # build
  cmake ninja-build ccache g++ pkg-config
  libasio-dev libssl-dev libsodium-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  # real peers and tools used by the tests
  curl openssl python3 netcat-openbsd iproute2 nftables procps
  nginx-light dnsmasq microsocks tshark
  python3-dnspython unbound knot-dnsutils nghttp2-server libnghttp2-dev
  chromium  # the browser-header cross-check compares with what it sends
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
