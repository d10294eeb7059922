#!/usr/bin/env bash
# Runs the project's .clang-tidy over src/ with the compile commands of a build
# folder and fails on any finding.
# Usage: scripts/check-tidy.sh <source-dir> <build-dir-with-compile_commands.json>
set -euo pipefail
src=$1 build=$2
out=$(run-clang-tidy -p "$build" -j "$(nproc)" -quiet "$src/src/" 2>/dev/null |
      sed 's/\x1b\[[0-9;]*m//g' | grep -E '(warning|error):' | sort -u || true)
if [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    echo "clang-tidy: $(printf '%s\n' "$out" | wc -l) finding(s)" >&2
    exit 1
fi
echo "clang-tidy: no findings"
