#!/usr/bin/env bash
# Runs every benchmark of a Release build with -DTB_BENCH=ON, then the
# side-by-side comparison with vsftpd, ProFTPD and OpenSSH, and prints its
# table of figures and ratios last. See bench/README.md.
#
# Usage: bench/run.sh BUILD_DIR
#   TB_BENCH_MB=64         shrink the large transfers (default 1024 MiB)
#   TB_BENCH_ROUNDS=1      interleaved rounds per server (default 3)
#   TB_BENCH_ONLY=compare  only the side-by-side table (or: units)
#   TB_BENCH_SUITES=ftp    ftp, sftp and/or rtt (comma separated)
set -euo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
only=${TB_BENCH_ONLY:-all}

echo "machine: $(nproc) cores; $(uptime | sed 's/.*load/load/')"

if [ "$only" != compare ]; then
  for bin in "$build"/bench/*/*_bench; do
    [ -x "$bin" ] || continue
    echo "== $(basename "$bin")"
    "$bin" --benchmark_counters_tabular=true
  done
fi

if [ "$only" != units ]; then
  echo "== side by side (tarnbayd vs vsftpd, ProFTPD, OpenSSH)"
  /usr/bin/python3 "$here/peers/compare.py" "$build"
fi
echo "machine after: $(uptime | sed 's/.*load/load/')"
