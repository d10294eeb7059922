#!/usr/bin/env bash
# ./ferrovane and scripts/win-deps.sh with a stand-in cmake and ninja (and stand-ins
# for the package tools and the cross compiler): both build with QMK_JOBS compilers
# (every processor without it), and ./ferrovane says on standard error that it
# is building, once, and only when there is something to build; once built and
# unchanged it checks no package and configures nothing, and it configures again
# when a source file comes or goes.
# Usage: build_scripts_jobs.sh CLI BUILD_DIR (neither is used).
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work TMPDIR=$work
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/bin" "$work/src/scripts" "$work/src/src/cli" "$work/src/rules" "$work/src/bench"
export STUB_LOG=$work/calls.txt PATH=$work/bin:$PATH
# cmake configures: it makes build.ninja. ninja: a dry run has work until the program
# exists; a build writes a program that echoes its arguments.
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
echo "cmake $*" >>"$STUB_LOG"
while [ $# -gt 0 ]; do
    if [ "$1" = -B ]; then mkdir -p "$2" && touch "$2/build.ninja"; fi
    shift
done
EOF
cat >"$work/bin/ninja" <<'EOF'
#!/usr/bin/env bash
echo "ninja $*" >>"$STUB_LOG"
[ "$1" = -C ] || exit 1
if [ "$3" = -n ]; then
    if [ -x "$2/ferrovane-cli" ]; then echo "ninja: no work to do."; else echo "[1/1] Linking"; fi
elif [ "${*: -1}" = ferrovane-cli ]; then
    printf '#!/bin/sh\necho "ran $*"\n' >"$2/ferrovane-cli"
    chmod +x "$2/ferrovane-cli"
fi
EOF
chmod +x "$work/bin/cmake" "$work/bin/ninja"

# ./ferrovane, in a copy of the source folder whose package check only says it ran
cp "$src/ferrovane" "$work/src/ferrovane"
printf '#!/bin/sh\necho "deps $*" >>"$STUB_LOG"\n' >"$work/src/scripts/deps.sh"
chmod +x "$work/src/scripts/deps.sh"
touch "$work/src/src/cli/main.cpp" "$work/src/rules/a.toml"
b=$work/src/build/release
announce="ferrovane: building ferrovane-cli in $b (the first build takes a few minutes)"
configure="cmake -S $work/src -B $b -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMK_TESTS=OFF -DQMK_RECHECK_GLOBS=OFF"
dry_run="ninja -C $b -n ferrovane-cli"

out=$(QMK_JOBS=3 "$work/src/ferrovane" --version 2>"$work/err")
[ "$out" = "ran --version" ] || fail "first run printed: $out"
[ "$(cat "$work/err")" = "$announce" ] || fail "first run said: $(cat "$work/err")"
grep -qx "deps build" "$STUB_LOG" || fail "no package check: $(cat "$STUB_LOG")"
grep -qxF "$configure" "$STUB_LOG" || fail "no configure: $(cat "$STUB_LOG")"
grep -qx "ninja -C $b -j 3 ferrovane-cli" "$STUB_LOG" || fail "no build with -j 3: $(cat "$STUB_LOG")"

# Built and unchanged: one dry run, then the program; no package check, no configure.
: >"$STUB_LOG"
out=$(QMK_JOBS=3 "$work/src/ferrovane" scan x 2>"$work/err")
[ "$out" = "ran scan x" ] || fail "second run printed: $out"
[ ! -s "$work/err" ] || fail "nothing to build, yet it said: $(cat "$work/err")"
[ "$(cat "$STUB_LOG")" = "$dry_run" ] || fail "nothing to build, yet it ran: $(cat "$STUB_LOG")"

# A file added or removed where CMake looks for sources (as a pull brings): configured
# again, silently while nothing is to build; the run after it is back to the dry run.
for change in "touch $work/src/src/cli/added.cpp" "rm $work/src/src/cli/added.cpp" \
              "touch $work/src/rules/b.toml" "touch $work/src/bench/b_bench.cpp"; do
    $change
    : >"$STUB_LOG"
    "$work/src/ferrovane" --version >/dev/null 2>"$work/err"
    grep -qxF "$configure" "$STUB_LOG" || fail "$change: not configured again: $(cat "$STUB_LOG")"
    [ ! -s "$work/err" ] || fail "$change: nothing to build, yet it said: $(cat "$work/err")"
    : >"$STUB_LOG"
    "$work/src/ferrovane" --version >/dev/null
    [ "$(cat "$STUB_LOG")" = "$dry_run" ] || fail "$change, then it ran: $(cat "$STUB_LOG")"
done

rm "$b/ferrovane-cli"
: >"$STUB_LOG"
(unset QMK_JOBS; "$work/src/ferrovane" --version >/dev/null 2>"$work/err")
[ "$(cat "$work/err")" = "$announce" ] || fail "rebuild said: $(cat "$work/err")"
grep -qx "ninja -C $b -j $(nproc) ferrovane-cli" "$STUB_LOG" ||
    fail "no build with every processor: $(cat "$STUB_LOG")"
echo "./ferrovane: ok"

# scripts/win-deps.sh: it adds a deb-src entry to /etc/apt when there is none;
# this test changes nothing outside its folder, so it needs one already.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    echo "win-deps.sh: skipped (no deb-src entry)"
    exit 0
fi
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
[ "$1" = source ] || exit 0
mkdir -p lz4-1/build/cmake onetbb-1 libwebp-1 icu-1/source/common/unicode icu-1/source/stubdata
touch icu-1/source/common/a.cpp icu-1/source/stubdata/stubdata.cpp icu-1/source/common/unicode/a.h
EOF
printf '#!/bin/sh\nwhile [ $# -gt 1 ]; do shift; done; touch "$1"\n' >"$work/bin/x86_64-w64-mingw32-g++-posix"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/x86_64-w64-mingw32-ar"
chmod +x "$work/bin/apt-get" "$work/bin/x86_64-w64-mingw32-g++-posix" "$work/bin/x86_64-w64-mingw32-ar"
: >"$STUB_LOG"
QMK_JOBS=3 "$src/scripts/win-deps.sh" "$work/prefix" 2>/dev/null
builds=$(grep -c -- '^cmake --build ' "$STUB_LOG" || true)
[ "$builds" -ge 3 ] || fail "win-deps.sh built $builds libraries: $(cat "$STUB_LOG")"
[ "$(grep -- '^cmake --build ' "$STUB_LOG" | grep -vc -- ' -j 3 ')" -eq 0 ] ||
    fail "win-deps.sh ignores QMK_JOBS: $(grep -- '^cmake --build ' "$STUB_LOG")"
[ -f "$work/prefix/.complete" ] || fail "win-deps.sh did not finish"
echo "win-deps.sh: ok"
