#!/usr/bin/env bash
# The folder mover from an ext4 disk onto an xfs one, with and without a per-file hook (the
# callers that follow the copy file by file pass one), against `cp -a && rm -rf` and `mv` of the
# same tree. Two trees: hard-link groups, 2,000 files of 8 KiB (16 MiB) each with five names in
# five folders (as backups made with `cp -al` would be); and 20,000 files of 4 KiB (80 MiB) in
# 100 folders. Each way runs RUNS times (default 5), the ways alternated in an order shuffled
# afresh each round (the same orders every run), each on a fresh tree: a way can find the work of
# the way run before it still going on in the kernel, and no way is to follow the same one every
# round. The medians are compared. Both disks are loop images in WORK_DIR, mounted in a mount
# namespace of their own (as root). With BASE_BUILD naming the build of an earlier version, its
# move_bench runs in the same rounds. TREES picks the trees ("links files" by default); CPUS=N
# runs every way on N processors only (as on a machine of N): the first N, or N from FIRST_CPU
# on (away from the processors another job is pinned to).
# Usage: bench/move_links_bench.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
runs=${RUNS:-5}
groups=${GROUPS_OF_FIVE:-2000}
small_files=${SMALL_FILES:-20000}
cpus=()
[ -z "${CPUS:-}" ] || cpus=(taskset -c "${FIRST_CPU:-0}-$((${FIRST_CPU:-0} + CPUS - 1))")

if [ -z "${LINKS_BENCH_INSIDE:-}" ]; then
    truncate -s 512M "$work/links-ext4.img" "$work/links-xfs.img"
    mkfs.ext4 -q -F "$work/links-ext4.img"
    mkfs.xfs -q -f "$work/links-xfs.img"
    mkdir -p "$work/links-src" "$work/links-tgt"
    rc=0
    LINKS_BENCH_INSIDE=1 unshare -m --propagation private bash -c \
        'mount -o loop "$0/links-ext4.img" "$0/links-src" &&
         mount -o loop "$0/links-xfs.img" "$0/links-tgt" && exec bash "${@:1}"' \
        "$work" "${BASH_SOURCE[0]}" "$build" "$work" || rc=$?
    rm -f "$work/links-ext4.img" "$work/links-xfs.img"
    rmdir "$work/links-src" "$work/links-tgt"
    exit "$rc"
fi
src=$work/links-src/tree
tgt=$work/links-tgt

make_tree() {  # make_tree links|files
    rm -rf "$src"
    python3 - "$src" "$1" "$groups" "$small_files" <<'PY'
import os, sys
root, kind, groups, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if kind == "links":  # the first folder written, the four others linked to it
    for g in range(groups):
        first = f"{root}/copy0/d{g // 100:02}/f{g % 100:02}.dat"
        os.makedirs(os.path.dirname(first), exist_ok=True)
        with open(first, "wb") as fh:
            fh.write(os.urandom(8192))
        for c in range(1, 5):
            name = f"{root}/copy{c}/d{g // 100:02}/f{g % 100:02}.dat"
            os.makedirs(os.path.dirname(name), exist_ok=True)
            os.link(first, name)
else:
    per = max(files // 100, 1)
    for f in range(files):
        name = f"{root}/d{f // per:03}/f{f % per:04}.dat"
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as fh:
            fh.write(os.urandom(4096))
PY
    sync
}

# Whether the tree moved to $tgt/moved is whole: the names of one file kept together, or every
# small file there.
check_moved() {  # check_moved links|files WAY
    if [ "$1" = links ]; then
        [ "$(stat -c %h "$tgt/moved/copy3/d07/f42.dat")" -eq 5 ] ||
            { echo "the $2 move did not keep the names of one file together" >&2; exit 1; }
    else
        [ "$(find "$tgt/moved" -type f | wc -l)" -eq "$small_files" ] ||
            { echo "the $2 move did not move every file" >&2; exit 1; }
    fi
}

. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

ratio() { python3 -c "print(f'{$1/max($2,1):.2f}')"; }

for tree in ${TREES:-links files}; do
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    ways=(ours hook cp mv)
    [ -z "${BASE_BUILD:-}" ] || ways+=(base)
    declare -A times=([ours]="" [hook]="" [cp]="" [mv]="" [base]="")
    for i in $(seq "$runs"); do
        order=("${ways[@]}")
        RANDOM=$i
        for ((k = ${#order[@]} - 1; k > 0; k--)); do
            j=$((RANDOM % (k + 1)))
            swap=${order[k]} order[k]=${order[j]} order[j]=$swap
        done
        for way in "${order[@]}"; do
            make_tree "$tree"
            t=$(date +%s%N)
            case $way in
                ours) "${cpus[@]}" "$build/move_bench" "$src" "$tgt/moved" >"$work/links-ours.txt" ;;
                hook) "${cpus[@]}" "$build/move_bench" --hook "$src" "$tgt/moved" \
                          >"$work/links-hook.txt" ;;
                cp) "${cpus[@]}" cp -a "$src" "$tgt/moved" && "${cpus[@]}" rm -rf "$src" ;;
                mv) "${cpus[@]}" mv "$src" "$tgt/moved" ;;
                base) "${cpus[@]}" "$BASE_BUILD/move_bench" "$src" "$tgt/moved" >/dev/null ;;
            esac
            times[$way]+="$(ms "$t") "
            check_moved "$tree" "$way"
            rm -f "$src"
            rm -rf "${tgt:?}/moved"
        done
    done
    ours=$(echo "${times[ours]}" | median)
    hook=$(echo "${times[hook]}" | median)
    cp=$(echo "${times[cp]}" | median)
    mv=$(echo "${times[mv]}" | median)
    on=${CPUS:+, on $CPUS processors}
    if [ "$tree" = links ]; then
        name="link groups"
        echo "-- $groups groups of five names, $((groups * 8 / 1024)) MiB, ext4 onto xfs$on"
    else
        name="small files"
        echo "-- $small_files files of 4 KiB, $((small_files * 4 / 1024)) MiB, ext4 onto xfs$on"
    fi
    echo "load before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "phases of the last move: $(cat "$work/links-ours.txt")"
    echo "phases of the last move with a hook: $(cat "$work/links-hook.txt")"
    rm -f "$work/links-ours.txt" "$work/links-hook.txt"
    echo "$name, ours: ${ours} ms (runs: ${times[ours]% })"
    echo "$name, ours with a hook: ${hook} ms (runs: ${times[hook]% })"
    echo "$name, cp -a && rm -rf: ${cp} ms (runs: ${times[cp]% })"
    echo "$name, mv: ${mv} ms (runs: ${times[mv]% })"
    echo "$name: ours / (cp -a && rm -rf) = $(ratio "$ours" "$cp")"
    echo "$name: ours with a hook / (cp -a && rm -rf) = $(ratio "$hook" "$cp")"
    echo "$name: ours with a hook / ours = $(ratio "$hook" "$ours")"
    if [ -n "${BASE_BUILD:-}" ]; then
        base=$(echo "${times[base]}" | median)
        echo "$name, base: ${base} ms (runs: ${times[base]% })"
        echo "$name: ours / base = $(ratio "$ours" "$base")"
    fi
    unset times
done
