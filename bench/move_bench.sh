#!/usr/bin/env bash
# The folder mover against what a careful user would do by hand: cp -a to the other drive,
# b3sum of both copies, rm -rf of the original. Two trees: 512 MiB in 16 files, and 20,000
# small files in 100 folders. The target is a tmpfs mounted in a mount namespace of its own
# (as root; MOVE_TARGET names another folder on another file system instead), so the figures
# are of the source disk and the checks, not of a slow target.
# Usage: bench/move_bench.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/tmpfs_target.sh"
on_tmpfs_target size=2g "$work/tmpfs-target" "${BASH_SOURCE[0]}" "$build" "$work"
tgt=$MOVE_TARGET

make_tree() {  # make_tree big|small DIR
    rm -rf "$2"
    mkdir -p "$2"
    if [ "$1" = big ]; then
        for i in $(seq -w 0 15); do head -c $((32 * 1048576)) /dev/urandom >"$2/part-$i.bin"; done
    else
        python3 - "$2" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    os.makedirs(f"{root}/d{d:03}", exist_ok=True)
    for f in range(200):
        with open(f"{root}/d{d:03}/f{f:03}.dat", "wb") as fh:
            fh.write(os.urandom(512 + (d * 200 + f) * 37 % 7680))
PY
    fi
    sync
}

. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

for kind in big small; do
    src=$work/move-$kind
    make_tree $kind "$src"
    echo "-- $kind tree: $(find "$src" -type f | wc -l) files, $(du -sm "$src" | cut -f1) MiB"
    t=$(date +%s%N)
    cp -a "$src" "$tgt/cp-$kind"
    (cd "$src" && find . -type f -print0 | xargs -0 b3sum >/dev/null)
    (cd "$tgt/cp-$kind" && find . -type f -print0 | xargs -0 b3sum >/dev/null)
    rm -rf "$src"
    base=$(ms "$t")
    echo "cp -a + b3sum of both + rm -rf: $base ms"
    rm -rf "$tgt/cp-$kind"
    make_tree $kind "$src"
    t=$(date +%s%N)
    "$build/move_bench" "$src" "$tgt/ours-$kind"
    ours=$(ms "$t")
    echo "move $kind: ours / (cp -a + b3sum + rm -rf) = $(python3 -c "print(f'{$ours/$base:.2f}')")"
    rm -f "$src"
    rm -rf "$tgt/ours-$kind"
done
head -c $((512 * 1048576)) /dev/urandom >"$work/move-hash.bin"
"$build/move_bench" --hash "$work/move-hash.bin"
rm -f "$work/move-hash.bin"
