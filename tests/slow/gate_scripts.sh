#!/usr/bin/env bash
# The layer and clang-tidy gates on small scratch trees: each fails on the fault it guards
# against, and also when it is given nothing it can judge, and passes a clean tree.
# Also the Windows step's report of a shard's failed tests, from Unix and from Wine output.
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

# check-layers.sh: one include added to a tree/ source file, a platform file or a test.
layers=$work/layers
mkdir -p "$layers/src/core/tree" "$layers/src/core/fileops" "$layers/src/platform" "$layers/src/cli"
printf '#include "core/tree/tree.hpp"\n' >"$layers/src/core/fileops/mover.cpp"
printf '#include "platform/fs.hpp"\n' >"$layers/src/core/tree/tree.cpp"
cp "$layers/src/core/tree/tree.cpp" "$work/tree.cpp"
expect 0 "a clean tree" "$src/scripts/check-layers.sh" "$layers"
while IFS='|' read -r code file include; do
    cp "$work/tree.cpp" "$layers/src/core/tree/tree.cpp"
    : >"$layers/src/platform/fs.cpp"
    rm -rf "$layers/tests" "$layers/bench"
    mkdir -p "$(dirname "$layers/$file")"
    printf '#include %s\n' "$include" >>"$layers/$file"
    expect "$code" "$include in $file" "$src/scripts/check-layers.sh" "$layers"
    [ "$code" -eq 0 ] || grep -qF "$file:" "$work/out" || { cat "$work/out"; fail "$include: not named"; }
done <<'EOF'
0|src/core/tree/tree.cpp|"core/tree/node.hpp"
0|src/core/tree/tree.cpp|"names.hpp"
1|src/core/tree/tree.cpp|"core/fileops/mover.hpp"
1|src/core/tree/tree.cpp|"../fileops/mover.hpp"
1|src/core/tree/tree.cpp|"core/tree/../fileops/ops.hpp"
1|src/core/tree/tree.cpp|<core/../cli/main.hpp>
1|src/platform/fs.cpp|"../core/tree/tree.hpp"
0|src/platform/fs.cpp|"platform/places_internal.hpp"
0|tests/platform/places_test.cpp|"platform/places_internal.hpp"
1|src/core/tree/tree.cpp|"platform/places_internal.hpp"
1|tests/core/fileops/ops_test.cpp|"platform/places_internal.hpp"
1|bench/ops_bench.cpp|<platform/remove_internal.hpp>
EOF

# check-tidy.sh: a scratch source folder with the project's .clang-tidy, some of a store of
# files in its src/, and a compile database written by hand; a unity batch is a file that
# includes sources by their full paths, as CMake writes it.
tidy=$work/tidy
store=$work/store
mkdir -p "$tidy/src" "$tidy/build/Unity" "$store" "$work/empty"
cp "$src/.clang-tidy" "$tidy/"
printf 'int good_one() { return 1; }\n' >"$store/good.cpp"
printf 'int good_two() { return 2; }\n' >"$store/good_too.cpp"
printf 'int BadName() { return 3; }\n' >"$store/named.cpp"
printf 'int broken( { return 4; }\n' >"$store/broken.cpp"
printf 'int elsewhere() { return 5; }\n' >"$tidy/other.cpp"
for f in good good_too; do printf '#include "%s"\n' "$tidy/src/$f.cpp"; done >"$tidy/build/Unity/unity_0_cxx.cxx"
for f in good named; do printf '#include "%s"\n' "$tidy/src/$f.cpp"; done >"$tidy/build/Unity/unity_1_cxx.cxx"
expect 1 "an empty build folder" "$src/scripts/check-tidy.sh" "$tidy" "$work/empty"
grep -q compile_commands.json "$work/out" || { cat "$work/out"; fail "empty build folder: no reason given"; }
# exit code | case | files in src/ | compile database entries (below the scratch folder) | named
while IFS='|' read -r code what present entries named; do
    rm -f "$tidy"/src/*
    for f in $present; do cp "$store/$f" "$tidy/src/"; done
    sep=
    {
        echo '['
        for f in $entries; do
            printf '%s{"directory": "%s", "file": "%s", "command": "clang++ -std=c++20 -c %s"}\n' \
                "$sep" "$tidy/build" "$tidy/$f" "$tidy/$f"
            sep=,
        done
        echo ']'
    } >"$tidy/build/compile_commands.json"
    expect "$code" "$what" "$src/scripts/check-tidy.sh" "$tidy" "$tidy/build"
    [ -z "$named" ] || grep -qF "$tidy/$named" "$work/out" || { cat "$work/out"; fail "$what: not named"; }
done <<'EOF'
0|clean files|good.cpp good_too.cpp|src/good.cpp src/good_too.cpp|
0|a clean unity batch|good.cpp good_too.cpp|build/Unity/unity_0_cxx.cxx|
1|a file that does not parse|good.cpp broken.cpp|src/good.cpp src/broken.cpp|src/broken.cpp:1:
1|a finding|named.cpp|src/named.cpp|src/named.cpp:1:5: warning: invalid case style for function 'BadName'
1|a finding in a unity batch|good.cpp named.cpp|build/Unity/unity_1_cxx.cxx|src/named.cpp:1:5: warning: invalid case style for function 'BadName'
1|no file under src/||other.cpp|
1|a source file that nothing checks|good.cpp good_too.cpp|src/good.cpp|src/good_too.cpp
EOF
# shard-failures.awk: the failed tests of a shard's output, with Unix and with Wine's line
# ends. A case's lines are joined by "/"; a leading "+" ends each line with a carriage return.
# exit code | case | output | names it appends
while IFS='|' read -r code what lines want; do
    text=${lines//\//$'\n'}
    if [ "${text:0:1}" = + ]; then
        text=${text:1}
        text=${text//$'\n'/$'\r\n'}$'\r'
    fi
    printf '%s\n' "$text" >"$work/shard.log"
    rm -f "$work/names"
    expect "$code" "$what" awk -v shard=7 -v names="$work/names" \
        -f "$src/scripts/shard-failures.awk" "$work/shard.log"
    [ "$(cat "$work/names")" = "$want" ] || { cat "$work/names"; fail "$what: named wrongly"; }
    [ "$code" -ne 0 ] || grep -q boom "$work/out" || { cat "$work/out"; fail "$what: no output"; }
done <<'EOF'
0|a failed test|[ RUN      ] A.One/boom/[  FAILED  ] A.One (5 ms)/[ RUN      ] A.Two/[       OK ] A.Two (1 ms)|A.One
0|a failed test under Wine|+[ RUN      ] A.One/boom/[  FAILED  ] A.One (5 ms)/[ RUN      ] A.Two/[       OK ] A.Two (1 ms)|A.One
0|a shard that ended in a test under Wine|+[ RUN      ] A.One/[       OK ] A.One (5 ms)/[ RUN      ] A.Two/boom|A.Two (the shard ended while it ran)
1|no failed test|[ RUN      ] A.One/[       OK ] A.One (5 ms)|shard 7 (no test failed: the end of its output is shown)
EOF
echo "gates: ok"
