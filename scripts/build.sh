#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configure (once) and build into DIR.
set -euo pipefail
source "$(dirname "$0")/env.sh"
dir=$1; shift
cmake -S "$repo_root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
