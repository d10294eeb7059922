#!/usr/bin/env bash
# Runs the set-up commands that README.md shows, exactly as written, from the
# source folder, the way a new user would after a fresh clone. "<folder>" is
# a generated demo tree. "./test" is skipped: it runs this very test suite.
set -euo pipefail
cli=$1
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work TMPDIR=$work TZ=UTC FERROVANE_DATA_DIR=$work/data
"$cli" gen-demo "$work/demo" >/dev/null

ran=0
while IFS= read -r line; do
    line=${line#    }
    [[ $line == ./test* ]] && continue
    read -ra words <<<"$line"
    for i in "${!words[@]}"; do
        [[ ${words[$i]} == "<folder>" ]] && words[$i]=$work/demo
    done
    echo "running: ${words[*]}"
    rc=0
    out=$(cd "$src" && "${words[@]}" 2>"$work/err") || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "failed with exit code $rc: ${words[*]}"
        echo "$out"
        cat "$work/err"
        exit 1
    fi
    first=$(head -n 1 <<<"$out")
    case "${words[1]:-}" in
        scan)
            [[ $first == "$work/demo: 23 files, 23 folders, 34.2 MB in "* ]] || {
                echo "unexpected summary: $first"; exit 1; }
            [[ $(sed -n 2p <<<"$out") == "     14.5 MB          7 files  game" ]] || {
                echo "unexpected top line: $(sed -n 2p <<<"$out")"; exit 1; }
            ;;
    esac
    ran=$((ran + 1))
done < <(grep -E '^    \./' "$src/README.md")
[ "$ran" -ge 1 ] || { echo "README shows no command"; exit 1; }

# ./ferrovane once the tool is built: with nothing changed it starts the tool alone, quickly
# and silently (no package check, no CMake run); a touched source is rebuilt by the next
# run, which says so once, and the run after it is silent again. The source gets its own
# time back at the end, so that no other build folder compiles it again.
mkdir -p "$work/bin"
for tool in cmake dpkg-query; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexec %s "$@"\n' \
        "$tool" "$work/calls" "$(command -v "$tool")" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
done
announce="ferrovane: building ferrovane-cli in $src/build/release (the first build takes a few minutes)"
touched=$src/src/cli/main.cpp
touch -r "$touched" "$work/mtime"
trap 'touch -r "$work/mtime" "$touched"; rm -rf "$work"' EXIT
ferrovane() {  # ferrovane: ./ferrovane --version, its output, messages, calls and CPU time
    : >"$work/calls"
    local TIMEFORMAT='%U %S'
    { time (cd "$src" && PATH=$work/bin:$PATH ./ferrovane --version >"$work/out" 2>"$work/err"); } \
        2>"$work/cpu" || { echo "./ferrovane --version failed:"; cat "$work/err"; exit 1; }
    grep -q Ferrovane "$work/out" || { echo "./ferrovane --version printed: $(cat "$work/out")"; exit 1; }
}
silent() {  # silent <what>: the last run did nothing but start the tool
    [ ! -s "$work/err" ] || { echo "$1: ./ferrovane said: $(cat "$work/err")"; exit 1; }
    [ ! -s "$work/calls" ] || { echo "$1: ./ferrovane ran: $(cat "$work/calls")"; exit 1; }
    awk '{ exit !($1 + $2 < 0.5) }' "$work/cpu" ||
        { echo "$1: ./ferrovane took $(cat "$work/cpu") s of processor time"; exit 1; }
}
ferrovane
silent "built"
touch "$touched"
ferrovane
[ "$(cat "$work/err")" = "$announce" ] || { echo "touched source: ./ferrovane said: $(cat "$work/err")"; exit 1; }
ferrovane
silent "rebuilt"
touch -r "$work/mtime" "$touched"

# what a new user reads next: --help names the command, its options and an example
help=$(cd "$src" && ./ferrovane --help)
grep -q '^  ferrovane-cli scan <路徑 path> \[選項 options\]$' <<<"$help"
grep -q '^範例 Example:$' <<<"$help"

# exactly two set-up commands on a fresh machine
setup=$(grep -E '^    \./' "$src/README.md")
[ "$setup" = $'    ./ferrovane scan <folder>\n    ./test' ] || { echo "README set-up commands: $setup"; exit 1; }
# the developer commands: where they are listed, which change files, and drive B: on Linux
dev=$(sed -n '/^## Developer commands/,/^## [^D]/p' "$src/README.md")
grep -qF '`ferrovane-cli dev-help`' <<<"$dev" || { echo "README does not name dev-help"; exit 1; }
"$cli" dev-help >/dev/null
mkdir -p "$work/scratch"
for c in gen-fixture gen-demo frag-fixture delete-bench hdd-bench move-bench clean-test-data read-bench; do
    grep -qF "\`$c" <<<"$dev" || { echo "README does not list $c"; exit 1; }
    # what README promises of them: a help word stops them before any work
    rc=0
    (cd "$work/scratch" && "$cli" "$c" --help >"$work/out" 2>/dev/null) || rc=$?
    [ "$rc" -eq 2 ] && [ ! -s "$work/out" ] && [ -z "$(ls -A "$work/scratch")" ] ||
        { echo "$c --help ran (exit code $rc)"; exit 1; }
done
for c in hdd-bench move-bench; do
    grep -Eq "^    FERROVANE_VOLUMES='B=[^@']+@/[^']*' ferrovane-cli $c( |\$)" <<<"$dev" ||
        { echo "README gives no drive B: to $c"; exit 1; }
done
echo "README commands ran: $ran"
