#!/usr/bin/env bash
# The core and the command line talk to the OS only through src/platform:
# fail when one of their files includes an OS header.
set -euo pipefail
root=${1:-.}
pattern='#[[:space:]]*include[[:space:]]*<(unistd\.h|fcntl\.h|dirent\.h|windows\.h|winternl\.h|ntstatus\.h|io\.h|sys/[^>]*|linux/[^>]*|pthread\.h|signal\.h|spawn\.h|dlfcn\.h|poll\.h|termios\.h|pwd\.h|grp\.h|mntent\.h|sched\.h)>'
if grep -rnE "$pattern" "$root/src/core" "$root/src/cli"; then
    echo "OS headers belong in src/platform only" >&2
    exit 1
fi
echo "core and cli include no OS header"
