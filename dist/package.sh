#!/usr/bin/env bash
# Builds the Debian package from the working tree: make package.
# Usage: dist/package.sh <build folder>; the .deb lands in that folder.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-build-package}" && cd "${1:-build-package}" && pwd)
version=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)
src="$out/src/tarnbayd-$version"

# A copy of the sources (what git tracks plus new files it does not
# ignore; without git, everything but build folders), kept between runs:
# only files whose content changed are copied (and so look new to the
# build), files gone from the tree go from the copy, and the package build
# (which does not clean first) compiles only what changed.
mkdir -p "$src"
list=$(mktemp)
trap 'rm -f "$list"' EXIT
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$repo" && git ls-files -co --exclude-standard) >"$list"
else
  (cd "$repo" && find . -path ./node_modules -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||') >"$list"
fi
while IFS= read -r f; do
  [ -e "$repo/$f" ] || [ -L "$repo/$f" ] || continue
  if ! cmp -s "$repo/$f" "$src/$f" 2>/dev/null; then
    mkdir -p "$src/$(dirname "$f")"
    cp -P "$repo/$f" "$src/$f"
  fi
done <"$list"
(cd "$src" && find . -path ./obj-x86_64-linux-gnu -prune -o -path ./debian/tarnbayd -prune -o \
  -path ./debian/.debhelper -prune -o -type f -print | sed 's|^\./||') |
  { grep -vxF -f "$list" || true; } | { grep -v '^debian/\(files\|.*substvars\|debhelper-build-stamp\|tarnbayd-dbgsym\)' || true; } |
  while IFS= read -r gone; do rm -f "$src/$gone"; done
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
