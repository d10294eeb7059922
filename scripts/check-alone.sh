#!/usr/bin/env bash
# Every source file under src/ compiles on its own. The builds compile their sources in
# batches (a unity build), where a file that forgets an include still compiles because a
# file before it in its batch made the include; configured with -DQMK_UNITY=OFF it would
# not. This parses each file alone (-fsyntax-only, the build's own flags) and fails naming
# every file that does not compile.
# Usage: scripts/check-alone.sh <source-dir> <scratch-build-dir>   (configured only, never built)
# QMK_JOBS sets how many compilers run at once (default: every processor).
set -euo pipefail
src=$(cd "$1" && pwd)
build=$2
jobs=${QMK_JOBS:-$(nproc)}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMK_ASSERTIONS=ON \
    -DQMK_UNITY=OFF -DQMK_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One NUL-terminated shell command per source file under src/: its compile command with
# -fsyntax-only in place of the object it writes.
"$python" - "$src/src/" "$build/compile_commands.json" >"$tmp/commands" <<'PY'
import json, os, shlex, sys
root, db = sys.argv[1], sys.argv[2]
count = 0
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry['directory'], entry['file']))
    if not path.startswith(root) or not path.endswith(('.cpp', '.c')):
        continue
    args = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == '-o':
            skip = True
        elif a != '-c':
            out.append(a)
    out.append('-fsyntax-only')
    sys.stdout.write('cd %s && %s\0' % (shlex.quote(entry['directory']), shlex.join(out)))
    count += 1
if count == 0:
    sys.exit('check-alone: no compile command of a file under ' + root)
PY
files=$(tr -cd '\0' <"$tmp/commands" | wc -c)
# Each failing file leaves its compiler's output in a file of its own.
xargs -0 -P "$jobs" -n 1 bash -c \
    'out=$(mktemp "$0/fail.XXXXXX"); bash -c "$1" >"$out" 2>&1 && rm -f "$out"' "$tmp" \
    <"$tmp/commands" || true
failed=("$tmp"/fail.*)
if [ -e "${failed[0]}" ]; then
    cat "${failed[@]}" >&2
    echo "check-alone: ${#failed[@]} of $files source files do not compile on their own" >&2
    exit 1
fi
echo "check-alone: each of $files source files compiles on its own"
