#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
# Usage: scripts/deps.sh [build|test|bench]
set -euo pipefail
build_pkgs=(cmake ninja-build g++ pkg-config liblz4-dev libtbb-dev libicu-dev nlohmann-json3-dev
            libtomlplusplus-dev libstb-dev libwebp-dev libattr1-dev)
test_pkgs=(libgtest-dev googletest ntfs-3g ntfs-3g-dev attr sleuthkit libfsntfs-utils fuse3
           util-linux e2fsprogs unzip zip libxml2-utils imagemagick
           libreoffice-calc-nogui python3
           g++-mingw-w64-x86-64-posix wine64 wine dpkg-dev)
test_pkgs+=(python-matplotlib-data)  # a real photograph for the similar-pictures test
test_pkgs+=(clang clang-format clang-tidy libclang-rt-14-dev)  # format and tidy gates, libFuzzer runs
# Peers of the delete engine's tests: the Trash as trash-cli sees it, lock holders as lsof and fuser do.
test_pkgs+=(trash-cli lsof psmisc)
# Real btrfs pools in loop images: subvolumes, the mover across them and the Trash inside them.
test_pkgs+=(btrfs-progs)
# Real xfs in loop images: its own copies of the ACLs, which a copy leaves behind.
test_pkgs+=(xfsprogs)
# A FUSE file system over a folder (bindfs), where a lease sees only the openers of one view.
test_pkgs+=(bindfs)
# Peers the benchmarks measure against (not needed to build or test).
bench_pkgs=(b3sum jdupes rdfind hyperfine gdu python3)
bench_pkgs+=(libglib2.0-bin)  # gio trash, beside the Recycle Bin benchmark
bench_pkgs+=(ntfs-3g ntfs-3g-dev)  # mkntfs and libntfs-3g: mft_bench builds its image with them
bench_pkgs+=(e2fsprogs xfsprogs)  # the ext4 and xfs loop images the link groups move between
test_pkgs+=(ffmpeg); bench_pkgs+=(ffmpeg)  # ffprobe and ffmpeg: similar videos, tests and benchmark
want=("${build_pkgs[@]}")
if [ "${1:-build}" = test ]; then want+=("${test_pkgs[@]}"); fi
if [ "${1:-build}" = bench ]; then want+=("${bench_pkgs[@]}"); fi
# One query for all of them: dpkg-query reads its whole database at each start.
declare -A installed=()
while read -r p status; do
    [ "$status" = "install ok installed" ] && installed[$p]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${want[@]}" 2>/dev/null || true)
missing=()
for p in "${want[@]}"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq </dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
