#!/usr/bin/env bash
# Runs the Windows build's tests under Wine: one Wine prefix under the build
# folder, one wineserver kept running for the whole run (each test process
# then starts in a fraction of a second), and a keeper process that holds
# the Wine session open, so that the service manager's services live from
# one test to the next.
#
# usage: tools/windows/test.sh [BUILD_DIR] [ctest arguments...]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build-win}
shift || true
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

export WINEPREFIX="$BUILD/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "test-windows: making the Wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver -w
fi
# Kept for 30 seconds after its last client, so that it ends by itself.
# (one already running for this prefix is kept)
wineserver -p30 2>/dev/null || true

# The first program of a Wine session sets the session up, which can take a
# while on a busy machine: do it here, outside any test's time limit. A
# session that does not answer (a wineserver left hanging) is ended and
# started again.
warm() { timeout 180 wine cmd.exe /c exit 0 >/dev/null 2>&1; }
if ! warm; then
  echo "test-windows: Wine did not answer; starting its server again"
  wineserver -k 2>/dev/null || true
  wineserver -p30 2>/dev/null || true
  warm
fi

keeper_exe="$BUILD/cmake/tests/platform/platform_child.exe"
keeper=
if [[ -f "$keeper_exe" ]]; then
  wine "$keeper_exe" sleep 3600000 >/dev/null 2>&1 &
  keeper=$!
fi
cleanup() {
  if [[ -n "$keeper" ]]; then kill "$keeper" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The page's tests drive Chromium through npm's playwright-core.
if [[ ! -d "$ROOT/node_modules/playwright-core" ]] && command -v npm >/dev/null; then
  (cd "$ROOT" && npm ci --no-audit --no-fund)
fi

cd "$BUILD/cmake"
ctest --output-on-failure --timeout 300 "$@"
