#!/usr/bin/env bash
# Times the scan (`ferrovane-cli scan`, the whole program) against its floor (`walk_bench
# floor`: the same system calls on the same pool, keeping nothing), du -s and gdu on two
# generated trees, warm cache, medians by hyperfine in one run per tree, and prints the ratios
# of the scan to the floor beside those to gdu and du, at 8, 2 and 1 threads:
#   even   300,001 files in 15,750 folders (a{d%50}/b{d%700}/c{d}, 20 files of 0, 100, 5,000
#          or 70,000 bytes in each of 15,000 folders; walk_bench gen-even)
#   mixed  one million files in about 50,000 folders, with hard links, links to files, folders
#          and nowhere, names that are not UTF-8 and sparse files (walk_bench gen)
# Before the timings it checks the totals against du's to the byte, and prints the scan's peak
# memory and the CPU time per entry of the walk (`walk_bench walk`, the library alone) and of
# the floor.
#
# Usage: bench/walk_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  a Release build folder (default build/release), where walk_bench and
#              ferrovane-cli are built (configured first when it has no build yet)
#   WORK_DIR   where the trees are generated once and then reused
#              (default $TMPDIR/ferrovane-walk-bench)
# Environment: TREES (default "even mixed"), RUNS (default 15), WARMUP (default 3), and
# BASE_CLI, another ferrovane-cli (an earlier build) timed beside this one as old8, old2 and
# old1, with the ratios of this scan to it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build/release}
work=${2:-${TMPDIR:-/tmp}/ferrovane-walk-bench}
"$here/scripts/deps.sh" bench
[ -f "$build/build.ninja" ] ||
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMK_TESTS=OFF >/dev/null
cmake --build "$build" --target walk_bench ferrovane-cli >/dev/null
wb=$build/walk_bench
cli=$build/ferrovane-cli
base=${BASE_CLI:-}
mkdir -p "$work"

# The tree NAME in the work folder, generated once (a tree cut short is made again).
tree_of() {
    local t=$work/$1-tree
    if [ ! -f "$t.done" ]; then
        rm -rf "$t"
        echo "generating $t ..." >&2
        case $1 in
            even) "$wb" gen-even "$t" >&2 ;;
            mixed) "$wb" gen "$t" >&2 ;;
            *) echo "no tree named $1" >&2; return 1 ;;
        esac
        touch "$t.done"
    fi
    echo "$t"
}

totals() {  # totals TREE: the scan's totals against du's, and the scan's peak memory
    local tree=$1 json walk_bytes walk_alloc du_bytes du_alloc dir_bytes dir_alloc
    json=$("$cli" scan "$tree" --threads 8 --json)
    walk_bytes=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["size_bytes"])' <<<"$json")
    walk_alloc=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["allocated_bytes"])' <<<"$json")
    # du counts folders' own sizes (and those of links to folders, which the tree holds as
    # folders of no size); -l counts every hard link, as the tree does.
    du_bytes=$(du -s -l -x -b "$tree" | cut -f1)
    du_alloc=$(du -s -l -x -B1 "$tree" | cut -f1)
    dir_bytes=$(find "$tree" \( -type d -o \( -type l -xtype d \) \) -printf '%s\n' | awk '{s+=$1} END {print s+0}')
    dir_alloc=$(find "$tree" \( -type d -o \( -type l -xtype d \) \) -printf '%b\n' | awk '{s+=$1} END {print s*512}')
    echo "bytes: scan $walk_bytes, du $((du_bytes - dir_bytes)) (du -b less folder sizes)"
    echo "alloc: scan $walk_alloc, du $((du_alloc - dir_alloc)) (du -B1 less folder blocks)"
    if [ "$walk_bytes" = "$((du_bytes - dir_bytes))" ] && [ "$walk_alloc" = "$((du_alloc - dir_alloc))" ]; then
        echo "totals equal to du's to the byte"
    else
        echo "TOTALS DIFFER FROM du"
    fi
    python3 -c 'import json,sys
j = json.load(sys.stdin)
print("peak memory: %.1f MiB for %d entries = %.1f MiB per million" % (j["peak_working_set_mb"], j["nodes"], j["peak_working_set_mb"] * 1e6 / j["nodes"]))' <<<"$json"
}

cpu_per_entry() {  # cpu_per_entry TREE: user and system time per entry, walk and floor
    local tree=$1 t line name n us sy
    for t in 8 1; do
        for line in "walk$t $("$wb" walk "$tree" "$t")" "floor$t $("$wb" floor "$tree" "$t")"; do
            name=${line%% *}
            n=$(sed -n 's/.*\(nodes\|entries\)=\([0-9]*\).*/\2/p' <<<"$line")
            us=$(sed -n 's/.*user_s=\([0-9.]*\).*/\1/p' <<<"$line")
            sy=$(sed -n 's/.*sys_s=\([0-9.]*\).*/\1/p' <<<"$line")
            awk -v k="$name" -v u="$us" -v s="$sy" -v n="$n" \
                'BEGIN {printf "%-7s user %.3f us/entry, system %.3f us/entry\n", k, u * 1e6 / n, s * 1e6 / n}'
        done
    done
}

timings() {  # timings LABEL TREE: one hyperfine run of everything, medians and ratios
    local label=$1 tree=$2 json t
    local cmds=()
    for t in 8 2 1; do
        cmds+=(-n "floor$t" "$wb floor $tree $t" -n "scan$t" "$cli scan $tree --threads $t")
        [ -z "$base" ] || cmds+=(-n "old$t" "$base scan $tree --threads $t")
    done
    cmds+=(-n du "du -s $tree" -n gdu "gdu -n -p -s $tree")
    json=$(mktemp)
    hyperfine --warmup "${WARMUP:-3}" --runs "${RUNS:-15}" --export-json "$json" -N "${cmds[@]}" >/dev/null
    python3 - "$json" "$label" <<'EOF'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
label = sys.argv[2]
for k, v in r.items():
    print(f"{label} {k:7s} {v * 1000:9.1f} ms")
for t in (8, 2, 1):
    line = f"{label} scan{t} / floor{t} = {r[f'scan{t}'] / r[f'floor{t}']:.3f}"
    line += f"   scan{t} / gdu = {r[f'scan{t}'] / r['gdu']:.3f}   scan{t} / du = {r[f'scan{t}'] / r['du']:.3f}"
    if f"old{t}" in r:
        line += f"   scan{t} / old{t} = {r[f'scan{t}'] / r[f'old{t}']:.3f}"
    print(line)
EOF
    rm -f "$json"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in ${TREES:-even mixed}; do
    tree=$(tree_of "$name")
    echo "== $name tree: totals"
    totals "$tree"
    echo "== $name tree: CPU time per entry (one run each, user and system)"
    cpu_per_entry "$tree"
    echo "== $name tree: timings (warm cache, medians of one hyperfine run)"
    timings "$name" "$tree"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
