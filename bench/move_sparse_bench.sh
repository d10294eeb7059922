#!/usr/bin/env bash
# The folder mover on a sparse file: an 8 GiB disk image that holds 4 MiB of data, moved onto a
# 1 GiB disk, against the move of the same 4 MiB written as one dense file. A move that kept
# the holes but read them (in the copy or in its check) would take seconds of system time; the
# goal is the sparse move within 10x the dense one. Each move runs RUNS times (default 5),
# the two kinds alternated, and the medians are compared. The target is a 1 GiB tmpfs mounted
# in a mount namespace of its own (as root); the source lies in WORK_DIR, which must be on a
# file system that keeps holes (ext4, xfs, btrfs, tmpfs).
# Usage: bench/move_sparse_bench.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/tmpfs_target.sh"
on_tmpfs_target size=1g "$work/sparse-target" "${BASH_SOURCE[0]}" "$build" "$work"
tgt=$MOVE_TARGET
runs=${RUNS:-5}

make_source() {  # make_source sparse|dense DIR: 4 MiB of data, in an 8 GiB file or alone
    rm -rf "$2"
    mkdir -p "$2"
    if [ "$1" = sparse ]; then
        truncate -s 8G "$2/disk.img"
        for at in 0 2048 4096 8191; do  # 1 MiB pieces at 0, 2, 4 and 8 GiB less 1 MiB
            head -c 1048576 /dev/urandom |
                dd of="$2/disk.img" bs=1M seek="$at" conv=notrunc status=none
        done
    else
        head -c $((4 * 1048576)) /dev/urandom >"$2/disk.img"
    fi
    sync
}

. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

declare -A times=([sparse]="" [dense]="")
for i in $(seq "$runs"); do
    for kind in sparse dense; do
        src=$work/move-$kind
        make_source $kind "$src"
        t=$(date +%s%N)
        "$build/move_bench" "$src" "$tgt/moved-$kind" >/dev/null
        times[$kind]+="$(ms "$t") "
        want=$((4 << 20))
        [ $kind = dense ] || want=$((8 << 30))
        [ "$(stat -c %s "$tgt/moved-$kind/disk.img")" -eq "$want" ] ||
            { echo "the moved $kind file has the wrong size" >&2; exit 1; }
        rm -f "$src"
        rm -rf "${tgt:?}/moved-$kind"
    done
done
sparse=$(echo "${times[sparse]}" | median)
dense=$(echo "${times[dense]}" | median)
echo "move of an 8 GiB file holding 4 MiB onto a 1 GiB disk: ${sparse} ms (runs: ${times[sparse]% })"
echo "move of the same 4 MiB dense: ${dense} ms (runs: ${times[dense]% })"
echo "sparse move / dense move = $(python3 -c "print(f'{$sparse/max($dense,1):.2f}')")"
