#!/usr/bin/env bash
# Peak memory of `ferrovane-cli scan` (the largest resident set, from GNU time) on each tree
# given, for each CLI given, at 8 threads: the median of RUNS runs (default 3), in MB.
#
# Usage: bench/walk_peaks.sh "CLI..." TREE...
set -uo pipefail
clis=$1
shift
printf '%-22s' tree
for c in $clis; do printf ' %14s' "$(basename "$(dirname "$c")")"; done
echo
for tree in "$@"; do
    printf '%-22s' "$(basename "$tree")"
    for c in $clis; do
        peaks=()
        for _ in $(seq "${RUNS:-3}"); do
            peaks+=("$(/usr/bin/time -f %M "$c" scan "$tree" --threads "${THREADS:-8}" 2>&1 >/dev/null | tail -1)")
        done
        median=$(printf '%s\n' "${peaks[@]}" | sort -n | sed -n "$(((${#peaks[@]} + 1) / 2))p")
        printf ' %11.1f MB' "$(echo "$median / 1000" | bc -l)"
    done
    echo
done
