#!/usr/bin/env bash
# The concurrency-heavy tests under ThreadSanitizer: the connection guard, the
# activity log buffer, the session registry, the manager, file handles, the
# FTP and SFTP engines and front ends (their stop paths), hooks, the server
# set and the administration server. Builds into build-tsan (g++, Debug) and
# stops at the first report.
#
#   bash tests/tsan/run.sh            build and run every target below
#   TSAN_TESTS="guard_test" bash tests/tsan/run.sh   only these
#   TSAN_FILTER='Guard*' ...          passed as --gtest_filter
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${TSAN_BUILD:-$repo/build-tsan}"
jobs="${JOBS:-$(nproc)}"

export CCACHE_BASEDIR="$repo"
export CCACHE_NOHASHDIR=1

targets=(${TSAN_TESTS:-guard_test logbuf_test session_test vfs_test
  ftpd_engine_session_test ftpd_engine_clients_test ftpd_engine_robustness_test ftpd_frontend_test
  sftpd_engine_test sftpd_ssh_test sftpd_server_test
  server_test hooks_test core_test admin_test})

# -Wno-tsan: Boost.Asio's atomic_thread_fence draws GCC's warning that
# ThreadSanitizer does not model fences, which -Werror would make fatal.
flags="-fsanitize=thread -fno-omit-frame-pointer -O1 -g -Wno-tsan"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTB_SANITIZE=OFF -DBUILD_TESTING=ON -DTB_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
ninja -C "$build" -j "$jobs" "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$here/suppressions.txt${TSAN_EXTRA_OPTIONS:+:$TSAN_EXTRA_OPTIONS}"

# ThreadSanitizer's shadow layout does not fit every address the kernel may
# pick with many random mmap bits; run without address randomisation when
# setarch is there.
runner=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  runner=(setarch "$(uname -m)" -R)
fi

failed=()
for t in "${targets[@]}"; do
  bin="$(find "$build/tests" -type f -name "$t" -perm -u+x | head -n1)"
  if [[ -z "$bin" ]]; then
    echo "tsan: $t: not built" >&2
    failed+=("$t")
    continue
  fi
  echo "=== $t"
  start=$SECONDS
  if (cd "$(dirname "$bin")" && "${runner[@]}" "$bin" --gtest_brief=1 ${TSAN_FILTER:+--gtest_filter="$TSAN_FILTER"}); then
    echo "=== $t: ok ($((SECONDS - start)) s)"
  else
    echo "=== $t: FAILED ($((SECONDS - start)) s)" >&2
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "tsan: failed: ${failed[*]}" >&2
  exit 1
fi
echo "tsan: all ${#targets[@]} test programs clean"
