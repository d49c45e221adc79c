#!/usr/bin/env bash
# Builds what the Windows program links against, from Debian's sources,
# with the MinGW-w64 cross compiler: OpenSSL, libssh, libcurl (HTTP and TLS
# only), the bcrypt code of libxcrypt, and GoogleTest for the tests.
#
# usage: tools/windows/deps.sh [BUILD_DIR]        (default: build-win)
#
# Each library is installed under BUILD_DIR/deps/<name>-<version> and
# marked done there, so a second run only checks the marks. The sources
# come through a private apt configuration under BUILD_DIR/deps/apt that
# adds deb-src lines for the archive the system already uses; the system's
# own apt sources are not touched.
#
# Environment: JOBS (parallel jobs, default nproc), NICE (default 10), and
# the versions below (OPENSSL_VERSION ...) to build other source versions.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build-win}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
DEPS="$BUILD/deps"
JOBS=${JOBS:-$(nproc)}
NICE=${NICE:-10}

# Debian versions of the source packages. The archive serves these; a newer
# point release in the security pool may come without its source there.
# When the archive has dropped a pinned version, the newest one it serves
# is fetched instead (and its build cached under its own version).
OPENSSL_VERSION=${OPENSSL_VERSION:-3.0.20-1~deb12u2}
LIBSSH_VERSION=${LIBSSH_VERSION:-0.10.6-0+deb12u2}
CURL_VERSION=${CURL_VERSION:-7.88.1-10+deb12u15}
LIBXCRYPT_VERSION=${LIBXCRYPT_VERSION:-1:4.4.33-2}

HOST=x86_64-w64-mingw32
CC="$HOST-gcc-posix"
CXX="$HOST-g++-posix"

APT_PACKAGES=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine dpkg-dev cmake ninja-build make perl
  xz-utils zip googletest nlohmann-json3-dev libboost1.81-dev)

log() { echo "deps: $*" >&2; }

install_packages() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# apt-get with the private configuration: deb-src lines for the system's
# own archive, lists kept under deps/apt.
APT_DIR="$DEPS/apt"
apt_private() {
  apt-get -o Dir::Etc::SourceList="$APT_DIR/sources.list" \
    -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d" \
    -o Dir::State::Lists="$APT_DIR/lists" \
    -o Dir::Cache::Archives="$APT_DIR/archives" \
    -o APT::Sandbox::User=root "$@"
}

prepare_apt() {
  if [[ -f "$APT_DIR/updated" ]]; then return; fi
  mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/archives/partial"
  : >"$APT_DIR/sources.list"
  local out="$APT_DIR/sources.list.d/source.sources" found=0
  : >"$out"
  # The system's deb822 sources with their type turned into deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    grep -q 'debian' "$f" || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$out"
    echo >>"$out"
    found=1
  done
  # One-line sources, if any.
  if [[ -f /etc/apt/sources.list ]]; then
    grep -E '^deb ' /etc/apt/sources.list | grep debian | sed -e 's/^deb /deb-src /' >"$APT_DIR/sources.list" || true
    [[ -s "$APT_DIR/sources.list" ]] && found=1
  fi
  if ((found == 0)); then
    log "no Debian archive in the system's apt sources"
    exit 1
  fi
  log "reading the archive's source lists"
  apt_private update -qq
  touch "$APT_DIR/updated"
}

# source_versions NAME: the versions of a source package the archive
# serves, newest first.
source_versions() {
  apt-cache -o Dir::Etc::SourceList="$APT_DIR/sources.list" \
    -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d" \
    -o Dir::State::Lists="$APT_DIR/lists" showsrc "$1" |
    sed -n 's/^Version: //p' | sort -u | sort -r -V
}

# fetch NAME VERSION: unpacks the source package into deps/src, the pinned
# version or else the newest the archive serves; sets SRC to its folder and
# VERSION to the version fetched.
fetch() {
  local name=$1 v upstream
  prepare_apt
  mkdir -p "$DEPS/src"
  for v in "$2" $(source_versions "$name"); do
    upstream=${v#*:}
    upstream=${upstream%-*}
    SRC="$DEPS/src/$name-$v/$name-$upstream"
    VERSION=$v
    [[ -d "$SRC" ]] && return
    log "fetching the source of $name $v"
    mkdir -p "$DEPS/src/$name-$v"
    if (cd "$DEPS/src/$name-$v" && apt_private source -qq --only-source "$name=$v" >/dev/null) && [[ -d "$SRC" ]]; then
      return
    fi
    log "the archive did not serve $name $v"
    rm -rf "$DEPS/src/$name-$v"
  done
  log "no source of $name could be fetched"
  exit 1
}

# cached NAME VERSION: true (and sets PREFIX) when a build of the library is
# installed already, the pinned version's or else any other's.
cached() {
  local d
  PREFIX="$DEPS/$1-$2"
  [[ -f "$PREFIX/.done" ]] && return 0
  for d in "$DEPS/$1"-*/.done; do
    [[ -f "$d" ]] || continue
    PREFIX=$(dirname "$d")
    return 0
  done
  return 1
}

run() { nice -n "$NICE" "$@"; }

build_openssl() {
  if cached openssl "$OPENSSL_VERSION"; then OPENSSL_PREFIX=$PREFIX; return; fi
  fetch openssl "$OPENSSL_VERSION"
  local prefix="$DEPS/openssl-$VERSION" src=$SRC
  log "building OpenSSL $VERSION (minutes)"
  rm -rf "$prefix" "$DEPS/work/openssl"
  mkdir -p "$DEPS/work/openssl"
  (
    cd "$DEPS/work/openssl"
    run "$src/Configure" mingw64 no-shared no-module no-tests \
      --cross-compile-prefix="$HOST-" CC=gcc-posix CXX=g++-posix \
      --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" >configure.log
    run make -j "$JOBS" build_libs >build.log 2>&1
    run make install_dev >install.log 2>&1
  )
  touch "$prefix/.done"
  OPENSSL_PREFIX=$prefix
}

build_libssh() {
  if cached libssh "$LIBSSH_VERSION"; then LIBSSH_PREFIX=$PREFIX; return; fi
  fetch libssh "$LIBSSH_VERSION"
  local prefix="$DEPS/libssh-$VERSION" src=$SRC work="$DEPS/work/libssh"
  log "building libssh $VERSION"
  rm -rf "$prefix" "$work"
  mkdir -p "$work"
  run cmake -S "$src" -B "$work" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DWITH_EXAMPLES=OFF -DWITH_GSSAPI=OFF \
    -DWITH_ZLIB=OFF -DWITH_SERVER=ON -DWITH_SFTP=ON -DWITH_PCAP=OFF -DWITH_NACL=OFF -DUNIT_TESTING=OFF \
    -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DWITH_SYMBOL_VERSIONING=OFF \
    -DOPENSSL_ROOT_DIR="$OPENSSL_PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCMAKE_FIND_ROOT_PATH="$OPENSSL_PREFIX" >"$work/configure.log"
  run cmake --build "$work" -j "$JOBS" >"$work/build.log"
  run cmake --install "$work" >"$work/install.log"
  touch "$prefix/.done"
  LIBSSH_PREFIX=$prefix
}

build_curl() {
  if cached curl "$CURL_VERSION"; then CURL_PREFIX=$PREFIX; return; fi
  fetch curl "$CURL_VERSION"
  local prefix="$DEPS/curl-$VERSION" src=$SRC
  log "building libcurl $VERSION, HTTP and TLS only (minutes)"
  rm -rf "$prefix" "$DEPS/work/curl"
  mkdir -p "$DEPS/work/curl"
  (
    cd "$DEPS/work/curl"
    run "$src/configure" --host="$HOST" CC="$CC" --prefix="$prefix" --disable-shared --enable-static \
      --with-openssl="$OPENSSL_PREFIX" --disable-ftp --disable-file --disable-ldap \
      --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 \
      --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
      --disable-ntlm --without-libpsl --without-zlib --without-brotli --without-zstd \
      --without-libidn2 --without-nghttp2 --without-librtmp --without-libssh2 --without-libssh \
      LIBS="-lws2_32 -lcrypt32 -lbcrypt" >configure.log
    run make -j "$JOBS" -C lib >build.log 2>&1
    run make -C lib install >install.log
    run make -C include install >>install.log
  )
  touch "$prefix/.done"
  CURL_PREFIX=$prefix
}

# The bcrypt code of libxcrypt, compiled alone against a small header of
# ours (tools/windows/bcrypt/crypt-port.h) into libtbbcrypt.a.
build_bcrypt() {
  if cached bcrypt "$LIBXCRYPT_VERSION"; then BCRYPT_PREFIX=$PREFIX; return; fi
  fetch libxcrypt "$LIBXCRYPT_VERSION"
  local prefix="$DEPS/bcrypt-$VERSION" src=$SRC work="$DEPS/work/bcrypt"
  log "building bcrypt from libxcrypt $VERSION"
  rm -rf "$prefix" "$work"
  mkdir -p "$prefix/lib" "$prefix/include" "$work"
  # Copied beside each other, so that the file's own #include "crypt-port.h"
  # finds ours and not libxcrypt's.
  cp "$src/lib/crypt-bcrypt.c" "$src/lib/byteorder.h" "$work/"
  cp "$ROOT/tools/windows/bcrypt/"*.[ch] "$work/"
  run "$CC" -O2 -Wall -c -o "$work/crypt-bcrypt.o" "$work/crypt-bcrypt.c"
  run "$CC" -O2 -Wall -c -o "$work/bcrypt-glue.o" "$work/bcrypt-glue.c"
  "$HOST-ar" rcs "$prefix/lib/libtbbcrypt.a" "$work/crypt-bcrypt.o" "$work/bcrypt-glue.o"
  cp "$ROOT/tools/windows/bcrypt/tb_bcrypt.h" "$prefix/include/"
  touch "$prefix/.done"
  BCRYPT_PREFIX=$prefix
}

# GoogleTest from the source Debian ships in /usr/src/googletest.
build_gtest() {
  local version
  version=$(dpkg-query -W -f='${Version}' googletest)
  GTEST_PREFIX="$DEPS/googletest-$version"
  [[ -f "$GTEST_PREFIX/.done" ]] && return
  local work="$DEPS/work/googletest"
  log "building GoogleTest $version"
  rm -rf "$GTEST_PREFIX" "$work"
  mkdir -p "$DEPS/work"
  run cmake -S /usr/src/googletest -B "$work" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX" >"$DEPS/work/googletest.log"
  run cmake --build "$work" -j "$JOBS" >>"$DEPS/work/googletest.log"
  run cmake --install "$work" >>"$DEPS/work/googletest.log"
  touch "$GTEST_PREFIX/.done"
}

# One file CMake reads to find all of the above (TB_WIN_DEPS).
write_paths() {
  local f="$DEPS/paths.cmake"
  cat >"$f.tmp" <<EOF
# Written by tools/windows/deps.sh.
set(TB_WIN_OPENSSL "$OPENSSL_PREFIX")
set(TB_WIN_LIBSSH "$LIBSSH_PREFIX")
set(TB_WIN_CURL "$CURL_PREFIX")
set(TB_WIN_BCRYPT "$BCRYPT_PREFIX")
set(TB_WIN_GTEST "$GTEST_PREFIX")
EOF
  mv "$f.tmp" "$f"
}

main() {
  install_packages
  mkdir -p "$DEPS"
  # In this order: libssh and curl link OpenSSL.
  build_openssl
  build_libssh
  build_curl
  build_bcrypt
  build_gtest
  write_paths
  log "ready in $DEPS"
}

main
