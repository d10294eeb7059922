#!/usr/bin/env bash
# The folder mover on a tree of hard-link groups, from an ext4 disk onto an xfs one, against
# `cp -a && rm -rf` and `mv` of the same tree: 2,000 files of 8 KiB (16 MiB), each with five
# names in five folders (as backups made with `cp -al` would be). Each way runs RUNS times
# (default 5), the ways alternated, each on a fresh tree; the medians are compared. Both disks
# are loop images in WORK_DIR, mounted in a mount namespace of their own (as root). With
# BASE_BUILD naming the build of an earlier version, its move_bench runs in the same rounds.
# Usage: bench/move_links_bench.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
runs=${RUNS:-5}
groups=${GROUPS_OF_FIVE:-2000}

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

make_tree() {  # the first folder written, the four others linked to it
    rm -rf "$src"
    python3 - "$src" "$groups" <<'PY'
import os, sys
root, groups = sys.argv[1], int(sys.argv[2])
for g in range(groups):
    first = f"{root}/copy0/d{g // 100:02}/f{g % 100:02}.dat"
    os.makedirs(os.path.dirname(first), exist_ok=True)
    with open(first, "wb") as fh:
        fh.write(os.urandom(8192))
    for c in range(1, 5):
        name = f"{root}/copy{c}/d{g // 100:02}/f{g % 100:02}.dat"
        os.makedirs(os.path.dirname(name), exist_ok=True)
        os.link(first, name)
PY
    sync
}

. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

ways=(ours cp mv)
[ -z "${BASE_BUILD:-}" ] || ways+=(base)
declare -A times=([ours]="" [cp]="" [mv]="" [base]="")
for i in $(seq "$runs"); do
    for way in "${ways[@]}"; do
        make_tree
        t=$(date +%s%N)
        case $way in
            ours) "$build/move_bench" "$src" "$tgt/moved" >"$work/links-ours.txt" ;;
            cp) cp -a "$src" "$tgt/moved" && rm -rf "$src" ;;
            mv) mv "$src" "$tgt/moved" ;;
            base) "$BASE_BUILD/move_bench" "$src" "$tgt/moved" >/dev/null ;;
        esac
        times[$way]+="$(ms "$t") "
        [ "$(stat -c %h "$tgt/moved/copy3/d07/f42.dat")" -eq 5 ] ||
            { echo "the $way move did not keep the names of one file together" >&2; exit 1; }
        rm -f "$src"
        rm -rf "${tgt:?}/moved"
    done
done
ours=$(echo "${times[ours]}" | median)
cp=$(echo "${times[cp]}" | median)
mv=$(echo "${times[mv]}" | median)
echo "-- $groups groups of five names, $((groups * 8 / 1024)) MiB, ext4 onto xfs"
echo "phases of the last move: $(cat "$work/links-ours.txt")"
rm -f "$work/links-ours.txt"
echo "link groups, ours: ${ours} ms (runs: ${times[ours]% })"
echo "link groups, cp -a && rm -rf: ${cp} ms (runs: ${times[cp]% })"
echo "link groups, mv: ${mv} ms (runs: ${times[mv]% })"
echo "link groups: ours / (cp -a && rm -rf) = $(python3 -c "print(f'{$ours/max($cp,1):.2f}')")"
if [ -n "${BASE_BUILD:-}" ]; then
    base=$(echo "${times[base]}" | median)
    echo "link groups, base: ${base} ms (runs: ${times[base]% })"
    echo "link groups: ours / base = $(python3 -c "print(f'{$ours/max($base,1):.2f}')")"
fi
