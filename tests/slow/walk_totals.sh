#!/usr/bin/env bash
# The walk benchmark's generator and walker on a small tree (hard links,
# links to files, folders and nowhere, odd names, sparse files): the walk's
# totals equal du's to the byte, once folder sizes are taken out of du's.
# Usage: walk_totals.sh CLI BUILD_DIR
set -euo pipefail
build=$2
wb=$build/walk_bench
[ -x "$wb" ] || { echo "walk_bench not built"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
"$wb" gen "$tree" 20000 1000 >/dev/null
line=$("$wb" walk "$tree" 4)
get() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<" $line"; }
du_bytes=$(du -s -l -x -b "$tree" | cut -f1)
du_alloc=$(du -s -l -x -B1 "$tree" | cut -f1)
dir_bytes=$(find "$tree" \( -type d -o \( -type l -xtype d \) \) -printf '%s\n' | awk '{s+=$1} END {print s+0}')
dir_alloc=$(find "$tree" \( -type d -o \( -type l -xtype d \) \) -printf '%b\n' | awk '{s+=$1} END {print s*512}')
files=$(find "$tree" -mindepth 1 ! -type d ! \( -type l -xtype d \) -printf . | wc -c)
dirs=$(( $(find "$tree" -mindepth 1 -type d -printf . | wc -c) + $(find "$tree" -mindepth 1 -type l -xtype d -printf . | wc -c) ))
fail=0
check() { if [ "$2" != "$3" ]; then echo "$1: walk $2, expected $3"; fail=1; fi; }
check bytes "$(get bytes)" "$((du_bytes - dir_bytes))"
check alloc "$(get alloc)" "$((du_alloc - dir_alloc))"
check files "$(get files)" "$files"
check dirs "$(get dirs)" "$dirs"
check errors "$(get errors)" 0
[ "$fail" = 0 ] && echo "walk totals equal du and find: $line"
exit $fail
