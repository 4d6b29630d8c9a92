#!/usr/bin/env bash
# Fetches Debian's lwIP source package into DIR (DIR/lwip-<version>) without touching the
# system's apt state, then applies our patch. Idempotent: an existing tree is left as it is.
set -euo pipefail
dir=${1:?usage: fetch-lwip.sh DIR}
patch_file=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/third_party/lwip-port/any-destination.patch
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if [[ -f "$dir/tree/.vexlo-patched" ]]; then exit 0; fi
work=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/lists/partial" "$work/src"
cat > "$work/parts/debian-src.sources" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts" -o "Dir::State::Lists=$work/lists"
      -o Dir::Cache=$work/cache -o APT::Sandbox::User=root)
apt-get "${opts[@]}" -qq update
(cd "$work/src" && apt-get "${opts[@]}" -qq source lwip >/dev/null 2>&1)
src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -1)
[[ -n "$src" ]] || { echo "fetch-lwip: no source tree" >&2; exit 1; }
(cd "$src" && patch -s -p1 < "$patch_file")
rm -rf "$dir/tree"
mv "$src" "$dir/tree"
touch "$dir/tree/.vexlo-patched"
