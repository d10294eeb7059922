#!/usr/bin/env bash
# Runs the project's .clang-tidy over the sources under src/ with the compile commands of a
# build folder. It fails on any finding, and also when it checked nothing or not everything:
# no compile database, clang-tidy missing or failing, a file that does not parse, or a
# source file under src/ (but the other system's backends, *_win32.cpp) that no compile
# command covers.
# A unity build's batches are checked as they are compiled, one translation unit each: the
# headers they share (the standard library above all, where clang-tidy spends most of its
# matching) are parsed and matched once per batch instead of once per file, and findings
# are reported in the batch's own source files under their names (the header filter
# below), never in headers, as when each file is checked alone.
# Usage: scripts/check-tidy.sh <source-dir> <build-dir-with-compile_commands.json>
# QMK_JOBS sets how many clang-tidy processes run at once (default: every processor).
set -euo pipefail
src=$(cd "$1" && pwd)
build=$2
jobs=${QMK_JOBS:-$(nproc)}
fail() {
    echo "clang-tidy: $*" >&2
    exit 1
}
[ -f "$build/compile_commands.json" ] || fail "no compile_commands.json in $build"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Debian's python3 (a package that ./test installs) starts in a tenth of the time of a
# version manager's shim that may come first in PATH.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

# The translation units to check, as anchored patterns for run-clang-tidy, one per line:
# every compile command of a file under src/ and of a unity batch that includes one; then
# the number of source files they cover.
"$python" - "$src" "$build/compile_commands.json" >"$tmp/units" <<'PY' ||
import json, os, re, sys
src, db = sys.argv[1], sys.argv[2]
root = os.path.join(src, 'src') + os.sep
include = re.compile(r'\s*#\s*include\s*"([^"]+)"')
units, covered = [], set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry['directory'], entry['file']))
    if path.startswith(root):
        units.append(path)
        covered.add(path)
    elif re.search(r'/Unity/unity_[0-9]+_(c|cxx)\.(c|cxx)$', path):
        with open(path) as batch:
            inside = [os.path.normpath(m.group(1)) for m in map(include.match, batch) if m]
        if any(p.startswith(root) for p in inside):
            units.append(path)
            covered.update(inside)
wanted = set()
for folder, _, names in os.walk(root):
    wanted.update(os.path.join(folder, n) for n in names
                  if n.endswith(('.cpp', '.c')) and not n.endswith('_win32.cpp'))
missing = sorted(wanted - covered)
if missing:
    sys.exit('no compile command covers:\n  ' + '\n  '.join(missing))
if not units:
    sys.exit('no compile command of a file under ' + root)
print('\n'.join('^' + re.escape(u) + '$' for u in units))
print(len(covered))
PY
    fail "cannot tell which files to check"
mapfile -t patterns < <(sed '$d' "$tmp/units")
files=$(tail -n 1 "$tmp/units")

# Findings outside the main file count only in the source files under src/.
rc=0
filter="^$(printf '%s' "$src/src/" | sed 's/[][\.*^$+?(){}|]/\\&/g').*\\.(cpp|c)\$"
"$python" "$(command -v run-clang-tidy)" -p "$build" -j "$jobs" -quiet -header-filter="$filter" \
    "${patterns[@]}" >"$tmp/out" 2>"$tmp/err" || rc=$?
sed -i 's/\x1b\[[0-9;]*m//g' "$tmp/out" "$tmp/err"
# A batch's own lines include .cpp files, which bugprone-suspicious-include reports there.
out=$(grep -E '(warning|error):' "$tmp/out" |
      grep -vE '/Unity/unity_[0-9]+_(c|cxx)\.(c|cxx):[0-9]+:[0-9]+: warning:' | sort -u || true)
# run-clang-tidy echoes each clang-tidy command it ran.
checked=$(grep -c '^clang-tidy[^ ]* .* -p=' "$tmp/out" || true)
if [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    fail "$(printf '%s\n' "$out" | wc -l) finding(s)"
fi
if [ "$rc" -ne 0 ]; then
    grep -v ' warnings\? generated\.$' "$tmp/err" >&2 || true
    fail "run-clang-tidy failed (exit code $rc)"
fi
[ "$checked" -eq "${#patterns[@]}" ] ||
    fail "checked $checked of ${#patterns[@]} translation units"
echo "clang-tidy: $files source files in $checked translation units, no findings"
