#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on everything) in build-fuzz, runs each for
# FUZZ_SECONDS over its corpus, and merges what it found that covers new
# code back into fuzz/corpus/<name> as a minimized set.
#
#   FUZZ_SECONDS=600   seconds per target
#   FUZZ_TARGETS="..." the targets to run (default: all)
#   FUZZ_JOBS=1        targets run at the same time
#   FUZZ_BUILD_ONLY=1  build, do not run
#   FUZZ_NO_BUILD=1    run what is built
# Crashes, leaks and time-outs are left in build-fuzz/artifacts/<name>/ and
# make the script fail.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD:-$ROOT/build-fuzz}"
SECONDS_EACH="${FUZZ_SECONDS:-600}"
JOBS="${FUZZ_JOBS:-1}"
ALL="ftp_line ftp_session sftp config admin netpaths logfile"
TARGETS="${FUZZ_TARGETS:-$ALL}"

export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

# clang warns where g++ does not (and the other way round): the warnings
# stay on, only these are not made errors in this build.
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
if [ ! -f "$BUILD/build.ninja" ] || ! grep -q '^BUILD_TESTING:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=ON -DTB_WERROR=ON -DTB_FUZZ=ON -DTB_SANITIZE=OFF -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
fi
targets=()
for t in $TARGETS; do targets+=("${t}_fuzz"); done
[ -n "${FUZZ_NO_BUILD:-}" ] || ninja -C "$BUILD" -j "$(nproc)" "${targets[@]}"
[ -n "${FUZZ_BUILD_ONLY:-}" ] && exit 0

# Longest input per target: enough for the longest sensible request.
max_len() {
  case "$1" in
    config|admin) echo 16384 ;;
    sftp|ftp_session|logfile) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

run_one() {
  local name="$1"
  local corpus="$ROOT/fuzz/corpus/$name"
  local work="$BUILD/work/$name"
  local artifacts="$BUILD/artifacts/$name"
  mkdir -p "$corpus" "$work" "$artifacts"
  rm -rf "$work"/*
  local rc=0
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$BUILD/fuzz/${name}_fuzz" "$work" "$corpus" -max_total_time="$SECONDS_EACH" \
      -max_len="$(max_len "$name")" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" >"$BUILD/${name}.log" 2>&1 || rc=$?
  # Keep only what adds coverage: a minimized union of the old corpus and
  # what this run found.
  local merged="$BUILD/merged/$name"
  rm -rf "$merged" && mkdir -p "$merged"
  "$BUILD/fuzz/${name}_fuzz" -merge=1 -max_len="$(max_len "$name")" -timeout=10 -rss_limit_mb=2048 \
    "$merged" "$corpus" "$work" >>"$BUILD/${name}.log" 2>&1 || true
  # Inputs with names of their own (seeds, findings kept as regressions)
  # stay; the rest is replaced by the merged set, named by content.
  if [ -n "$(ls -A "$merged")" ]; then
    find "$corpus" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
    cp "$merged"/* "$corpus"/
  fi
  grep -E "^(stat::|#[0-9]+ +DONE)" "$BUILD/${name}.log" | sed "s/^/$name: /" || true
  if [ "$rc" -ne 0 ]; then
    echo "$name: FAILED (exit $rc), see $BUILD/${name}.log and $artifacts" >&2
    return 1
  fi
  echo "$name: $(ls "$corpus" | wc -l) inputs in the corpus"
}

failed=0
running=0
for t in $TARGETS; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
