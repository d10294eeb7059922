#!/usr/bin/env bash
# The probe of every file of a folder against the move of that folder (bench/openprobe_bench.cpp):
# 100,000 small files on the disk of WORK_DIR, moved to a tmpfs mounted in a mount namespace
# of its own (as root; MOVE_TARGET names another folder on another file system instead).
# Usage: bench/openprobe_bench.sh BUILD_DIR WORK_DIR [FILES]
set -euo pipefail
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
files=${3:-100000}
. "$(dirname "${BASH_SOURCE[0]}")/tmpfs_target.sh"
on_tmpfs_target size=2g,nr_inodes=0 "$work/tmpfs-target" "${BASH_SOURCE[0]}" "$build" "$work" "$files"
rm -rf "$work/probe-tree" "$MOVE_TARGET/probe-moved"
"$build/openprobe_bench" "$work/probe-tree" "$MOVE_TARGET/probe-moved" "$files"
rm -f "$work/probe-tree"
rm -rf "$MOVE_TARGET/probe-moved"
