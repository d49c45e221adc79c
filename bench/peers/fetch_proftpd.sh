#!/usr/bin/env bash
# Unpacks ProFTPD (core + TLS module) and the libraries it needs that are not
# installed into DEST, without installing the packages: ProFTPD conflicts
# with vsftpd as a Debian package and must never run as a system service
# here. Idempotent: does nothing when DEST/usr/sbin/proftpd already runs.
#
# Usage: fetch_proftpd.sh DEST
set -euo pipefail
dest=${1:?usage: fetch_proftpd.sh DEST}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
libdir=$dest/usr/lib/x86_64-linux-gnu

runs() { LD_LIBRARY_PATH=$libdir "$dest/usr/sbin/proftpd" -V >/dev/null 2>&1; }
if [ -x "$dest/usr/sbin/proftpd" ] && [ -f "$dest/usr/lib/proftpd/mod_tls.so" ] && runs; then
  exit 0
fi

debs=$dest/debs
mkdir -p "$debs"
cd "$debs"
# The server and its TLS module, then every shared library either needs that
# the system lacks (apt-get download fetches the candidate version).
apt-get download -qq proftpd-core proftpd-mod-crypto 2>&1 | grep -v unsandboxed || true
for deb in proftpd-core_*.deb proftpd-mod-crypto_*.deb; do dpkg -x "$deb" "$dest"; done
for round in 1 2 3; do
  missing=$( { LD_LIBRARY_PATH=$libdir ldd "$dest/usr/sbin/proftpd";
               LD_LIBRARY_PATH=$libdir ldd "$dest/usr/lib/proftpd/mod_tls.so"; } 2>/dev/null |
             awk '/not found/ {print $1}' | sort -u)
  [ -z "$missing" ] && break
  for lib in $missing; do
    # Map the soname to its Debian package through the package contents list
    # of the candidate (libfoo.so.N -> libfooN, libfoo-bar.so.N -> libfoo-barN).
    base=${lib%.so.*}; ver=${lib##*.so.}
    base=${base#lib}
    for cand in "lib${base}${ver}" "lib${base}-${ver}" "lib${base}${ver//./-}"; do
      if apt-cache show "$cand" >/dev/null 2>&1; then
        apt-get download -qq "$cand" 2>&1 | grep -v unsandboxed || true
        dpkg -x "$cand"_*.deb "$dest"
        break
      fi
    done
  done
done
runs || { echo "fetch_proftpd: $dest/usr/sbin/proftpd does not run" >&2; LD_LIBRARY_PATH=$libdir ldd "$dest/usr/sbin/proftpd" | grep 'not found' >&2; exit 1; }
