#!/usr/bin/env bash
# Fails when a C or C++ file of the project differs from what the project's
# .clang-format makes of it; names each such file.
# clang-format checks many files per run: starting it costs more than checking a file.
set -euo pipefail
cd "${1:-.}"
rc=0
out=$(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c' |
      grep -vE '^(build|third_party)/' |
      xargs -r -d '\n' -P "$(nproc)" -n 64 clang-format --dry-run -Werror 2>&1 >/dev/null) || rc=$?
bad=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$out" |
      sort -u)
if [ -n "$bad" ]; then
    printf 'not formatted (run clang-format -i on it): %s\n' $bad >&2
    exit 1
fi
if [ "$rc" -ne 0 ]; then
    printf '%s\n' "$out" >&2
    echo "clang-format failed (exit $rc)" >&2
    exit 1
fi
echo "every source file is formatted"
