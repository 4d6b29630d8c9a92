#!/usr/bin/env bash
# Installs every Debian package that the build and the test suite need. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail

packages=(
  # build
  cmake ninja-build ccache g++ pkg-config
  libasio-dev libssl-dev libsodium-dev libre2-dev libbrotli-dev zlib1g-dev libnghttp2-dev
  librust-blake3-dev  # its C sources are compiled into the crypto kit
  libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev patch  # lwIP's Debian source package is fetched and patched into the build tree
  clang-14 libclang-rt-14-dev
  # real peers and tools used by the tests
  curl openssl python3 netcat-openbsd iproute2 nftables procps iperf3 bc
  nginx-light dnsmasq microsocks tshark bind9-dnsutils
  shadowsocks-libev  # ss-server, the real peer of the Shadowsocks outbound
  trojan  # the real server (and SOCKS client) of the Trojan outbound and its bench
  b3sum  # independent BLAKE3 subkeys in the Shadowsocks 2022 test server
  python3-cryptography  # independent AEAD bytes for the Shadowsocks tests
  systemd  # systemd-analyze checks the unit file that install writes
  protobuf-compiler  # geo data fixtures are encoded from .proto text
  python3-dnspython unbound knot-dnsutils socat nghttp2-server
  chromium  # the browser-header cross-check compares with what it sends; TLS hello fixtures
  firefox-esr  # TLS hello fixtures (tests/transport/internet/tls/fixtures)
  gnutls-bin  # gnutls-serv: a second TLS 1.2 and 1.3 server
  nodejs  # (with npm) tests/support/mldsa65_signer: ML-DSA-65 proofs of the REALITY test server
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

# The pinned @noble/post-quantum of the REALITY test server's ML-DSA-65 signer.
signer="$(dirname "$0")/../tests/support/mldsa65_signer"
[[ -d "$signer/node_modules/@noble/post-quantum" ]] || (cd "$signer" && npm ci --no-audit --no-fund --prefer-offline >/dev/null)

# lwIP's source for the TUN forwarder, fetched once into each build folder at configure time
# (scripts/fetch-lwip.sh); nothing to do here beyond the packages above.
