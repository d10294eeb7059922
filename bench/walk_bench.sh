#!/usr/bin/env bash
# Times the folder walk against its floor (the same system calls on the same
# pool, keeping nothing), du -s, find and gdu on one generated tree (one
# million files in about 50,000 folders), warm cache, medians by hyperfine,
# and prints the ratios, the CPU time per entry and the walk's peak memory.
# Totals are checked against du to the byte.
#
# Usage: bench/walk_bench.sh [BUILD_DIR] [TREE_DIR]
#   BUILD_DIR  a Release build holding walk_bench (default build/release)
#   TREE_DIR   where the tree is generated once and then reused
#              (default $TMPDIR/ferrovane-walk-bench)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build/release}
tree=${2:-${TMPDIR:-/tmp}/ferrovane-walk-bench}
"$here/scripts/deps.sh" bench
if [ ! -x "$build/walk_bench" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMK_TESTS=OFF >/dev/null
    cmake --build "$build" --target walk_bench
fi
wb=$build/walk_bench
if [ ! -d "$tree/top0" ]; then
    echo "generating $tree ..."
    "$wb" gen "$tree"
fi

echo "== totals"
"$wb" walk "$tree" 8 | tee /tmp/walk-bench-stats.$$
walk_bytes=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' /tmp/walk-bench-stats.$$)
walk_alloc=$(sed -n 's/.* alloc=\([0-9]*\).*/\1/p' /tmp/walk-bench-stats.$$)
peak=$(sed -n 's/.*peak_rss_mib=\([0-9.]*\).*/\1/p' /tmp/walk-bench-stats.$$)
nodes=$(sed -n 's/.*nodes=\([0-9]*\).*/\1/p' /tmp/walk-bench-stats.$$)
rm -f /tmp/walk-bench-stats.$$
# du counts folders' own sizes (and those of links to folders, which the tree
# holds as folders of no size); -l counts every hard link, as the tree does.
du_bytes=$(du -s -l -x -b "$tree" | cut -f1)
du_alloc=$(du -s -l -x -B1 "$tree" | cut -f1)
dir_bytes=$(find "$tree" \( -type d -o \( -type l -xtype d \) \) -printf '%s\n' | awk '{s+=$1} END {print s+0}')
dir_alloc=$(find "$tree" \( -type d -o \( -type l -xtype d \) \) -printf '%b\n' | awk '{s+=$1} END {print s*512}')
echo "bytes: walk $walk_bytes, du $((du_bytes - dir_bytes)) (du -b less folder sizes)"
echo "alloc: walk $walk_alloc, du $((du_alloc - dir_alloc)) (du -B1 less folder blocks)"
if [ "$walk_bytes" = "$((du_bytes - dir_bytes))" ] && [ "$walk_alloc" = "$((du_alloc - dir_alloc))" ]; then
    echo "totals equal to du's to the byte"
else
    echo "TOTALS DIFFER FROM du"
fi
awk -v p="$peak" -v n="$nodes" 'BEGIN {printf "peak memory: %.1f MiB for %d entries = %.1f MiB per million\n", p, n, p * 1e6 / n}'

echo "== CPU time per entry (one run each, user and system)"
for t in 8 1; do
    w=$("$wb" walk "$tree" "$t")
    f=$("$wb" floor "$tree" "$t")
    for line in "walk$t $w" "floor$t $f"; do
        name=${line%% *}
        n=$(sed -n 's/.*\(nodes\|entries\)=\([0-9]*\).*/\2/p' <<<"$line")
        us=$(sed -n 's/.*user_s=\([0-9.]*\).*/\1/p' <<<"$line")
        sy=$(sed -n 's/.*sys_s=\([0-9.]*\).*/\1/p' <<<"$line")
        awk -v k="$name" -v u="$us" -v s="$sy" -v n="$n" \
            'BEGIN {printf "%-7s user %.3f us/entry, system %.3f us/entry\n", k, u * 1e6 / n, s * 1e6 / n}'
    done
done

echo "== timings (warm cache, medians)"
json=$(mktemp)
hyperfine --warmup 2 --runs "${RUNS:-7}" --export-json "$json" -N \
    -n walk8 "$wb walk $tree 8" \
    -n floor8 "$wb floor $tree 8" \
    -n walk1 "$wb walk $tree 1" \
    -n floor1 "$wb floor $tree 1" \
    -n du "du -s $tree" \
    -n find "find $tree" \
    -n gdu "gdu -n -p -s $tree" >/dev/null
python3 - "$json" <<'EOF'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for k, v in r.items():
    print(f"{k:6s} {v * 1000:9.1f} ms")
print(f"walk8 / floor8 = {r['walk8'] / r['floor8']:.3f}   (goal 1.30)")
print(f"walk1 / floor1 = {r['walk1'] / r['floor1']:.3f}")
print(f"walk8 / gdu  = {r['walk8'] / r['gdu']:.3f}   (goal 0.33)")
print(f"walk8 / du   = {r['walk8'] / r['du']:.3f}   (goal 0.25)")
print(f"walk1 / du   = {r['walk1'] / r['du']:.3f}   (goal 1.00)")
print(f"walk8 / find = {r['walk8'] / r['find']:.3f}")
EOF
rm -f "$json"
