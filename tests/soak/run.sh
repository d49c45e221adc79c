#!/usr/bin/env bash
# Soak run: builds tarnbayd (build/, RelWithDebInfo) and runs SOAK_CLIENTS
# clients over FTP, FTPS and SFTP for SOAK_SECONDS against it (defaults 200
# and 300). Loopback only; ports are chosen free at run time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BUILD:-$repo/build}"

export CCACHE_BASEDIR="$repo"
export CCACHE_NOHASHDIR=1

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C "$build" -j "${JOBS:-$(nproc)}" tarnbayd

# Many clients each hold a few descriptors in the worker processes.
ulimit -n 65536 2>/dev/null || ulimit -n 8192 2>/dev/null || true
exec /usr/bin/python3 "$here/soak.py" "$build/src/cmd/tarnbayd"
