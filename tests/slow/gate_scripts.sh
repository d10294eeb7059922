#!/usr/bin/env bash
# The layer gate on a small scratch tree: it fails on an include that breaks the layers,
# one that climbs with ".." included, and passes a clean tree.
# Usage: gate_scripts.sh CLI BUILD_DIR (neither is used).
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work TMPDIR=$work
fail() { echo "FAIL: $*"; exit 1; }
# expect <exit code: 0 or 1> <what> <command...>: runs the command, its output kept in $work/out
expect() {
    local want=$1 what=$2 rc=0
    shift 2
    "$@" >"$work/out" 2>&1 || rc=$?
    [ "$want" -eq 0 ] && [ "$rc" -eq 0 ] && return
    [ "$want" -ne 0 ] && [ "$rc" -ne 0 ] && return
    cat "$work/out"
    fail "$what: exit code $rc"
}

# check-layers.sh: one include added to a tree/ source file, or to a platform file.
layers=$work/layers
mkdir -p "$layers/src/core/tree" "$layers/src/core/fileops" "$layers/src/platform" "$layers/src/cli"
printf '#include "core/tree/tree.hpp"\n' >"$layers/src/core/fileops/mover.cpp"
printf '#include "platform/fs.hpp"\n' >"$layers/src/core/tree/tree.cpp"
cp "$layers/src/core/tree/tree.cpp" "$work/tree.cpp"
expect 0 "a clean tree" "$src/scripts/check-layers.sh" "$layers"
while IFS='|' read -r code file include; do
    cp "$work/tree.cpp" "$layers/src/core/tree/tree.cpp"
    : >"$layers/src/platform/fs.cpp"
    printf '#include %s\n' "$include" >>"$layers/src/$file"
    expect "$code" "$include in $file" "$src/scripts/check-layers.sh" "$layers"
    [ "$code" -eq 0 ] || grep -qF "src/$file:" "$work/out" || { cat "$work/out"; fail "$include: not named"; }
done <<'EOF'
0|core/tree/tree.cpp|"core/tree/node.hpp"
0|core/tree/tree.cpp|"names.hpp"
1|core/tree/tree.cpp|"core/fileops/mover.hpp"
1|core/tree/tree.cpp|"../fileops/mover.hpp"
1|core/tree/tree.cpp|"core/tree/../fileops/ops.hpp"
1|core/tree/tree.cpp|<core/../cli/main.hpp>
1|platform/fs.cpp|"../core/tree/tree.hpp"
EOF

echo "gates: ok"
