#!/usr/bin/env bash
# tarnbayd.exe ($TB_WINE_EXE) under Wine in the place of the Linux program,
# for tests that start the program by its path: arguments, standard input
# and output pass through, the exit status comes back, and a SIGTERM or
# SIGINT to this script reaches the program as the console's Ctrl+C (Wine
# turns a SIGINT into it).
set -u
exe=${TB_WINE_EXE:?TB_WINE_EXE names tarnbayd.exe}
exec 3<&0
wine "$exe" "$@" <&3 3<&- &
pid=$!
exec 3<&-
trap 'kill -INT "$pid" 2>/dev/null' TERM INT
while :; do
  wait "$pid"
  rc=$?
  kill -0 "$pid" 2>/dev/null || break
done
exit "$rc"
