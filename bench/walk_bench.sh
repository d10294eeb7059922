#!/usr/bin/env bash
# Times the folder walk against du -s, find and gdu on one generated tree
# (one million files in about 50,000 folders), warm cache, medians by
# hyperfine, and prints the ratios and the walk's peak memory. Totals are
# checked against du to the byte.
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

echo "== timings (warm cache, medians)"
json=$(mktemp)
hyperfine --warmup 2 --runs "${RUNS:-7}" --export-json "$json" -N \
    -n walk8 "$wb walk $tree 8" \
    -n walk1 "$wb walk $tree 1" \
    -n du "du -s $tree" \
    -n find "find $tree" \
    -n gdu "gdu -n -p -s $tree" >/dev/null
python3 - "$json" <<'EOF'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for k, v in r.items():
    print(f"{k:6s} {v * 1000:9.1f} ms")
print(f"walk8 / gdu  = {r['walk8'] / r['gdu']:.3f}   (goal 0.40, stretch 0.33)")
print(f"walk8 / du   = {r['walk8'] / r['du']:.3f}   (goal 0.20, stretch 0.15)")
print(f"walk1 / du   = {r['walk1'] / r['du']:.3f}   (goal 1.10)")
print(f"walk8 / find = {r['walk8'] / r['find']:.3f}")
EOF
rm -f "$json"
