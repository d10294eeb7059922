#!/usr/bin/env bash
# Fails when a C or C++ file of the project differs from what the project's
# .clang-format makes of it; names each such file.
set -euo pipefail
cd "${1:-.}"
bad=$(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c' |
      grep -vE '^(build|third_party)/' |
      xargs -r -P "$(nproc)" -n 16 sh -c '
          for f; do clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh |
      sort)
if [ -n "$bad" ]; then
    printf 'not formatted (run clang-format -i on it): %s\n' $bad >&2
    exit 1
fi
echo "every source file is formatted"
