#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with MinGW-w64:
# dependencies first (tools/windows/deps.sh, cached), then CMake with
# cmake/mingw-w64.cmake in BUILD_DIR/cmake, then a zip of the program when
# it was built.
#
# usage: tools/windows/build.sh [BUILD_DIR]        (default: build-win)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build-win}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
JOBS=${JOBS:-$(nproc)}

"$ROOT/tools/windows/deps.sh" "$BUILD"

if [[ ! -f "$BUILD/cmake/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD/cmake" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DTB_WERROR=ON -DTB_WIN_DEPS="$BUILD/deps/paths.cmake"
fi
cmake --build "$BUILD/cmake" -j "$JOBS"

exe="$BUILD/cmake/src/cmd/tarnbayd.exe"
if [[ -f "$exe" ]]; then
  # The zip: the program, the README and a sample configuration whose
  # passwords are placeholders the user replaces (or `tarnbayd init` writes
  # a configuration with fresh ones).
  stage="$BUILD/zip/tarnbayd"
  rm -rf "$BUILD/zip" "$BUILD/tarnbayd-windows-x86_64.zip"
  mkdir -p "$stage"
  cp "$exe" "$stage/"
  cp "$ROOT/README.md" "$stage/README.md"
  cp "$ROOT/dist/windows/tarnbay.sample.json" "$stage/tarnbay.sample.json"
  (cd "$BUILD/zip" && zip -qr "$BUILD/tarnbayd-windows-x86_64.zip" tarnbayd)
  echo "windows: $exe and $BUILD/tarnbayd-windows-x86_64.zip"
else
  echo "windows: the program itself was not built; libraries and tests are in $BUILD/cmake"
  exit 1
fi
