#!/usr/bin/env bash
# Builds the Debian package from the working tree: make package.
# Usage: dist/package.sh <build folder>; the .deb lands in that folder.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-build-package}" && cd "${1:-build-package}" && pwd)
version=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)
src="$out/src/tarnbayd-$version"

# A copy of the sources (what git tracks plus new files it does not
# ignore; without git, everything but build folders), kept between runs with
# the files' own times, so that the package build (which does not clean
# first) compiles only what changed.
mkdir -p "$src"
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$repo" && git ls-files -co --exclude-standard -z |
    xargs -0 sh -c 'for f; do if [ -e "$f" ] || [ -L "$f" ]; then printf "%s\0" "$f"; fi; done' _ |
    xargs -0 cp --parents -p -P -t "$src")
else
  tar -C "$repo" --exclude='./build*' --exclude=./node_modules -cf - . | tar -C "$src" -xpf -
fi
rm -rf "$src/debian/.debhelper" "$src/debian/debhelper-build-stamp" "$src/debian/tarnbayd" "$src/debian/files"

# ccache keeps a rebuild of the same sources quick.
export CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1
(cd "$src" && dpkg-buildpackage -b -us -uc --no-sign --no-pre-clean -j"$(nproc)" >"$out/build.log" 2>&1) || {
  tail -40 "$out/build.log" >&2
  echo "package: dpkg-buildpackage failed (whole log: $out/build.log)" >&2
  exit 1
}
rm -f "$out"/*.deb
mv "$out"/src/*.deb "$out"/
rm -f "$out"/src/*.buildinfo "$out"/src/*.changes
ls "$out"/*.deb
