#!/usr/bin/env bash
# The Windows program under Wine against the Linux build: the same help,
# version and developer-help bytes, and the same files, folders, bytes and
# allocated bytes for a scan of one fixture folder ("Z:\..." is "/..." under
# Wine). Usage: windows_build.sh <linux cli> <build dir> [<windows cli>]
# Without a Windows build or Wine the test has nothing to compare and passes.
set -euo pipefail
cli=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
exe=${3:-${QMK_WIN_CLI:-$here/build/win/ferrovane-cli.exe}}
if [ ! -f "$exe" ] || ! command -v wine >/dev/null; then
    echo "no Windows build at $exe or no wine: nothing to compare"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX=$work/prefix
    wineboot -i >/dev/null 2>&1
    # The prefix's own server writes into it as it exits: wait for it before removing.
    trap 'wineserver -w 2>/dev/null || true; rm -rf "$work"' EXIT
fi
export HOME=$work/home XDG_DATA_HOME=$work/xdg FERROVANE_DATA_DIR=$work/data TZ=UTC
mkdir -p "$HOME" "$XDG_DATA_HOME" "$FERROVANE_DATA_DIR"
fail=0
check() {  # check <what> <linux file> <windows file>
    if cmp -s "$2" "$3"; then echo "same: $1"; else echo "DIFFERENT: $1"; diff "$2" "$3" | head -20; fail=1; fi
}
for args in "--help" "--version" "dev-help"; do
    # shellcheck disable=SC2086
    "$cli" $args >"$work/linux.out" 2>"$work/linux.err" || true
    # shellcheck disable=SC2086
    wine "$exe" $args >"$work/win.out" 2>"$work/win.err" </dev/null || true
    check "$args" "$work/linux.out" "$work/win.out"
    check "$args (errors)" "$work/linux.err" "$work/win.err"
done
# A fixture folder: nested folders, an empty file, a hard link, sizes that
# do not fill their blocks, a hidden file and a name with spaces.
fx=$work/fixture
mkdir -p "$fx/a/b/c" "$fx/d e" "$fx/empty dir"
head -c 5000 /dev/urandom >"$fx/a/x.bin"
echo hi >"$fx/a/b/y.txt"
head -c 70000 /dev/urandom >"$fx/d e/z.dat"
ln "$fx/d e/z.dat" "$fx/d e/z-link.dat"
head -c 1 /dev/urandom >"$fx/a/b/c/.hidden"
: >"$fx/empty"
pick() { grep -E '"(files|folders|size_bytes|allocated_bytes|errors)":' "$1" | head -5; }
"$cli" scan "$fx" --json >"$work/linux.json"
winpath="Z:$(printf '%s' "$fx" | tr / '\\')"
wine "$exe" scan "$winpath" --json >"$work/win.json" </dev/null
pick "$work/linux.json" >"$work/linux.sum"
pick "$work/win.json" >"$work/win.sum"
cat "$work/win.sum"
check "scan totals" "$work/linux.sum" "$work/win.sum"
grep -q "\"root\": \"Z:" "$work/win.json" || { echo "root is not the Windows path"; fail=1; }
exit $fail
