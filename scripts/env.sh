# Sourced by the build scripts: compiler cache settings that let a fresh clone in another
# folder reuse the cache.
repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$repo_root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# Builds with ccache do not use the precompiled header (see cmake/vexlo.cmake); the remaining
# sloppiness lets a header created during the build be cached.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
