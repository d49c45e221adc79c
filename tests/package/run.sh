#!/usr/bin/env bash
# The Debian package end to end: builds it, checks its contents and scripts,
# lintian, the unit's confinement score, then installs, upgrades, removes and
# purges it in a throw-away Debian root made with debootstrap (cached under
# the build folder), where no service manager runs.
# Usage: tests/package/run.sh [build folder]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "${1:-$repo/build-package}" && cd "${1:-$repo/build-package}" && pwd)
fail() { echo "package test: FAIL: $*" >&2; exit 1; }
pass() { echo "package test: ok: $*"; }

# TB_PACKAGE_DEB checks a package built before instead.
if [ -n "${TB_PACKAGE_DEB:-}" ]; then
  deb=$TB_PACKAGE_DEB
else
  bash "$repo/dist/package.sh" "$out" >/dev/null
  deb=$(ls "$out"/tarnbayd_*.deb)
fi

# What the package holds.
list=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/tarnbayd ./lib/systemd/system/tarnbayd.service ./usr/share/doc/tarnbayd/copyright \
         ./usr/share/doc/tarnbayd/changelog.gz; do
  grep -qx "$f" <<<"$list" || fail "$f is not in the package"
done
grep -q '^./usr/share/doc/tarnbayd/README.md' <<<"$list" || fail "README.md is not in the package"
pass "file list"

scripts=$(mktemp -d)
trap 'rm -rf "$scripts"' EXIT
dpkg-deb -e "$deb" "$scripts"
grep -q 'deb-systemd-helper' "$scripts/postinst" || fail "postinst does not enable the unit"
grep -q 'tarnbayd init' "$scripts/postinst" || fail "postinst does not write the configuration"
grep -q 'purge' "$scripts/postrm" || fail "postrm does not purge"
pass "maintainer scripts"

lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" >"$out/lintian.txt" 2>&1 ||
  { cat "$out/lintian.txt" >&2; fail "lintian reports errors"; }
pass "lintian: $(grep -c '^E:' "$out/lintian.txt" || true) errors, $(grep -c '^W:' "$out/lintian.txt" || true) warnings"

unit="$scripts/tarnbayd.service"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/tarnbayd.service >"$unit"
score=$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || fail "systemd-analyze gave no score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "the unit's exposure is $score, above 2.0"
pass "unit exposure $score"

# A throw-away Debian root with what the package depends on.
cache="$out/debian-root.tar"
if [ ! -f "$cache" ]; then
  base="$out/debian-root"
  rm -rf "$base"
  debootstrap --variant=minbase --include=adduser,libssh-4,libcurl4,libssl3,libcrypt1 bookworm "$base" \
    http://deb.debian.org/debian >"$out/debootstrap.log" 2>&1 || { tail -20 "$out/debootstrap.log" >&2; fail "debootstrap"; }
  tar -C "$base" -cf "$cache" .
  rm -rf "$base"
fi
root=$(mktemp -d "$out/root.XXXXXX")
trap 'rm -rf "$scripts" "$root"' EXIT
tar -C "$root" -xf "$cache"
cp "$deb" "$root/tmp/tarnbayd.deb"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

first=$(in_root dpkg -i /tmp/tarnbayd.deb 2>&1) || { echo "$first" >&2; fail "dpkg -i"; }
grep -q 'Administrator password: ' <<<"$first" || fail "the first installation printed no password: $first"
in_root getent passwd tarnbay | grep -q ':/var/lib/tarnbay:/usr/sbin/nologin$' || fail "account tarnbay"
[ "$(in_root stat -c '%U %a' /etc/tarnbay/tarnbay.json)" = "tarnbay 600" ] || fail "configuration owner or mode"
[ "$(in_root stat -c '%U' /srv/tarnbay)" = "tarnbay" ] || fail "shared folder owner"
grep -q '"data_dir": "/var/lib/tarnbay"' "$root/etc/tarnbay/tarnbay.json" || fail "data folder in the configuration"
pw=$(sed -n 's/^Administrator password: //p' <<<"$first")
grep -qF "$pw" "$root/etc/tarnbay/tarnbay.json" && fail "the password is stored in clear"
in_root test -L /etc/systemd/system/multi-user.target.wants/tarnbayd.service || fail "the unit is not enabled"
pass "installation"

sum=$(sha256sum <"$root/etc/tarnbay/tarnbay.json")
again=$(in_root dpkg -i /tmp/tarnbayd.deb 2>&1) || { echo "$again" >&2; fail "upgrade"; }
grep -q 'Administrator password' <<<"$again" && fail "an upgrade wrote a new configuration"
[ "$(sha256sum <"$root/etc/tarnbay/tarnbay.json")" = "$sum" ] || fail "an upgrade changed the configuration"
pass "upgrade keeps the configuration"

echo hello >"$root/srv/tarnbay/uploaded.txt"
in_root dpkg -r tarnbayd >/dev/null 2>&1 || fail "dpkg -r"
[ ! -e "$root/usr/bin/tarnbayd" ] || fail "remove left the program"
[ -f "$root/etc/tarnbay/tarnbay.json" ] || fail "remove took the configuration"
in_root dpkg -P tarnbayd >/dev/null 2>&1 || fail "dpkg -P"
[ ! -e "$root/etc/tarnbay" ] && [ ! -e "$root/var/lib/tarnbay" ] || fail "purge left configuration or data"
[ -f "$root/srv/tarnbay/uploaded.txt" ] || fail "purge deleted shared files"
pass "remove keeps, purge removes configuration and data, shared files stay"
echo "package test: all passed ($deb)"
