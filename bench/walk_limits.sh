#!/usr/bin/env bash
# The scan under a limit on its address space (`ulimit -v`), as shared login machines and batch
# clusters set it: for each limit, thread count and tree, one `ferrovane-cli scan` in a shell of
# its own, and a line with its exit code, the signal that ended it (if one did), the files it
# reported, whether that is the tree's whole count (the files of the same scan without a
# limit), its time and that time over the time of the same scan without a limit. A scan may
# fail (exit 1) for want of memory, with the walk's one message; it must never die of a signal
# nor exit 0 with fewer files than the tree holds, and one that completes under a limit takes at
# most twice its time without one and completes under every higher limit.
#
# Usage: bench/walk_limits.sh CLI TREE...
#   CLI   the ferrovane-cli to run
#   TREE  folders to scan (walk_bench gen-even and gen make the benchmark's trees)
# Environment: LIMITS (ulimit -v values, default "96M 128M 192M 256M 384M 512M 768M 1G"),
# THREADS (default "1 8"), REPEAT (runs of each case, default 1).
set -uo pipefail
cli=$1
shift
kib() {  # kib 512M: the value in KiB, as ulimit -v takes it
    local v=$1
    case $v in
        *G) echo $((${v%G} * 1024 * 1024)) ;;
        *M) echo $((${v%M} * 1024)) ;;
        *) echo "$v" ;;
    esac
}
# Seconds since the epoch, to the nanosecond.
now() { date +%s.%N; }
printf '%-6s %-3s %-26s %-4s %-8s %-10s %-5s %-7s %s\n' limit thr tree exit signal files whole \
    secs x
for tree in "$@"; do
    # The whole count: what the same scan reports without a limit.
    want=$("$cli" scan "$tree" --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["files"])')
    # The time of each thread count without a limit (the cache warmed by the scan above).
    declare -A free_secs=()
    for t in ${THREADS:-1 8}; do
        start=$(now)
        "$cli" scan "$tree" --threads "$t" --json >/dev/null
        free_secs[$t]=$(echo "$(now) - $start" | bc -l)
    done
    for limit in ${LIMITS:-96M 128M 192M 256M 384M 512M 768M 1G}; do
        for t in ${THREADS:-1 8}; do
            for _ in $(seq "${REPEAT:-1}"); do
                out=$(mktemp)
                start=$(now)
                (ulimit -v "$(kib "$limit")" && exec "$cli" scan "$tree" --threads "$t" --json) \
                    >"$out" 2>"$out.err"
                rc=$?
                secs=$(echo "$(now) - $start" | bc -l)
                sig=-
                [ $rc -gt 128 ] && sig=$(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128)))
                files=$(python3 -c 'import json,sys
try: print(json.load(open(sys.argv[1]))["files"])
except Exception: print("-")' "$out")
                whole=-
                [ "$files" != - ] && { [ "$files" = "$want" ] && whole=yes || whole=NO; }
                printf '%-6s %-3s %-26s %-4s %-8s %-10s %-5s %-7.2f %.1f' "$limit" "$t" \
                    "$(basename "$tree")" "$rc" "$sig" "$files" "$whole" "$secs" \
                    "$(echo "$secs / ${free_secs[$t]}" | bc -l)"
                [ $rc -ne 0 ] && printf '   %s' "$(head -c 150 "$out.err" | tr '\n' ' ')"
                echo
                rm -f "$out" "$out.err"
            done
        done
    done
done
