#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest: wine-test.sh <program.exe> <args...>
# Under load Wine now and then fails to start a program: it exits at once without a byte
# of output, before the program's main. Such a start, and only such a start, is tried once
# more; each retry is written to $QMK_WINE_RETRIES (when set) so the run can say so.
set -uo pipefail
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
    wine "$@" >"$out" 2>"$err"
    rc=$?
    [ "$rc" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ] && [ "$attempt" -eq 1 ] || break
    [ -z "${QMK_WINE_RETRIES:-}" ] || echo "exit $rc without output: $*" >>"$QMK_WINE_RETRIES"
done
cat "$out"
cat "$err" >&2
exit "$rc"
