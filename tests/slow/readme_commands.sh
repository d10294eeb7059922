#!/usr/bin/env bash
# Runs the commands that README.md shows starting with "./", exactly as written,
# in a shell from the source folder, the way a new user would paste them after a
# fresh clone. "<folder>" is a generated demo tree, and so is "~/data". "./test"
# is skipped: it runs this very test suite.
set -euo pipefail
cli=$1
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home TMPDIR=$work TZ=UTC FERROVANE_DATA_DIR=$work/data
"$cli" gen-demo "$work/demo" >/dev/null
"$cli" gen-demo "$HOME/data" >/dev/null

ran=0
while IFS= read -r line; do
    line=${line#    }
    [[ $line == ./test* ]] && continue
    line=${line//<folder>/$work/demo}
    echo "running: $line"
    rc=0
    out=$(cd "$src" && bash -c "$line" 2>"$work/err") || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "failed with exit code $rc: $line"
        echo "$out"
        cat "$work/err"
        exit 1
    fi
    first=$(head -n 1 <<<"$out")
    read -ra words <<<"$line"
    case "${words[1]:-}" in
        scan)
            [[ $first == *": 23 files, 23 folders, 34.2 MB in "* ]] || {
                echo "unexpected summary: $first"; exit 1; }
            [[ $(sed -n 2p <<<"$out") == "     14.5 MB          7 files  game" ]] || {
                echo "unexpected top line: $(sed -n 2p <<<"$out")"; exit 1; }
            if [[ $line == *--export* ]]; then
                grep -q '^已匯出 / exported: ' <<<"$out" || { echo "nothing exported: $out"; exit 1; }
            fi
            ;;
        dupes)
            [[ $first == "run 1: candidate files "* ]] && grep -q '^run 2: ' <<<"$out" || {
                echo "unexpected dupes lines: $out"; exit 1; }
            ;;
    esac
    ran=$((ran + 1))
done < <(grep -E '^    \./' "$src/README.md")
[ "$ran" -ge 3 ] || { echo "README shows $ran commands to run"; exit 1; }
[ -s "$HOME/data.xlsx" ] || { echo "README's export wrote no ~/data.xlsx"; exit 1; }
# Every example calls the tool as a newcomer can: through ./ferrovane, never a bare
# ferrovane-cli, which nothing puts on the PATH.
bare=$(grep -nE "^    ([A-Z_]+='[^']*' )*ferrovane-cli( |\$)|\`ferrovane-cli [a-z]" "$src/README.md" || true)
[ -z "$bare" ] || { echo "README calls a bare ferrovane-cli: $bare"; exit 1; }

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
setup=$(sed -n '/^## Set up/,/^## [^S]/p' "$src/README.md" | grep -E '^    \./')
[ "$setup" = $'    ./ferrovane scan <folder>\n    ./test' ] || { echo "README set-up commands: $setup"; exit 1; }
# the developer commands: where they are listed, which change files, and drive B: on Linux
dev=$(sed -n '/^## Developer commands/,/^## [^D]/p' "$src/README.md")
grep -qF '`./ferrovane dev-help`' <<<"$dev" || { echo "README does not name dev-help"; exit 1; }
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
    grep -Eq "^    FERROVANE_VOLUMES='B=[^@']+@/[^']*' \./ferrovane $c( |\$)" <<<"$dev" ||
        { echo "README gives no drive B: to $c"; exit 1; }
done
echo "README commands ran: $ran"
