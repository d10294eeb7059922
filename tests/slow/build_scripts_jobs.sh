#!/usr/bin/env bash
# ./ferrovane and scripts/win-deps.sh with a stand-in cmake (and stand-ins for
# the package tools and the cross compiler): both build with QMK_JOBS compilers
# (every processor without it), and ./ferrovane says on standard error that it
# is building, once, and only when there is something to build.
# Usage: build_scripts_jobs.sh CLI BUILD_DIR (neither is used).
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work TMPDIR=$work
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/bin" "$work/src/scripts"
export STUB_LOG=$work/calls.txt PATH=$work/bin:$PATH
# cmake: a configure makes build.ninja; a dry run has work until the program
# exists; a build writes a program that echoes its arguments.
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
echo "cmake $*" >>"$STUB_LOG"
if [ "$1" = --build ]; then
    if [[ " $* " == *" -- -n "* ]]; then
        if [ -x "$2/ferrovane-cli" ]; then echo "ninja: no work to do."; else echo "[1/1] Linking"; fi
    elif [[ " $* " == *" --target ferrovane-cli "* ]]; then
        printf '#!/bin/sh\necho "ran $*"\n' >"$2/ferrovane-cli"
        chmod +x "$2/ferrovane-cli"
    fi
    exit 0
fi
while [ $# -gt 0 ]; do
    if [ "$1" = -B ]; then mkdir -p "$2" && touch "$2/build.ninja"; fi
    shift
done
EOF
chmod +x "$work/bin/cmake"

# ./ferrovane, in a copy of the source folder whose package check is a no-op
cp "$src/ferrovane" "$work/src/ferrovane"
printf '#!/bin/sh\nexit 0\n' >"$work/src/scripts/deps.sh"
chmod +x "$work/src/scripts/deps.sh"
b=$work/src/build/release
announce="ferrovane: building ferrovane-cli in $b (the first build takes a few minutes)"

out=$(QMK_JOBS=3 "$work/src/ferrovane" --version 2>"$work/err")
[ "$out" = "ran --version" ] || fail "first run printed: $out"
[ "$(cat "$work/err")" = "$announce" ] || fail "first run said: $(cat "$work/err")"
grep -qx "cmake --build $b -j 3 --target ferrovane-cli" "$STUB_LOG" || fail "no build with -j 3: $(cat "$STUB_LOG")"

: >"$STUB_LOG"
out=$(QMK_JOBS=3 "$work/src/ferrovane" scan x 2>"$work/err")
[ "$out" = "ran scan x" ] || fail "second run printed: $out"
[ ! -s "$work/err" ] || fail "nothing to build, yet it said: $(cat "$work/err")"
! grep -q -- "--build $b -j" "$STUB_LOG" || fail "built again: $(cat "$STUB_LOG")"

rm "$b/ferrovane-cli"
: >"$STUB_LOG"
(unset QMK_JOBS; "$work/src/ferrovane" --version >/dev/null 2>"$work/err")
[ "$(cat "$work/err")" = "$announce" ] || fail "rebuild said: $(cat "$work/err")"
grep -qx "cmake --build $b -j $(nproc) --target ferrovane-cli" "$STUB_LOG" ||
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
