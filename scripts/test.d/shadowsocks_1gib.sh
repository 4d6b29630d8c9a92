#!/usr/bin/env bash
# 1 GiB each way through our Shadowsocks outbound against ss-server, sha256 checked, for every
# AEAD cipher (aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305, xchacha20-ietf-poly1305).
# Runs from the release build (bench/ss_trojan.sh builds fenk there): under the sanitizers the
# eight transfers would take a large share of the suite's time.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bench/ss_trojan.sh --ss-check
