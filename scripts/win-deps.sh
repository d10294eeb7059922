#!/usr/bin/env bash
# Cross-builds the libraries the Windows program needs (lz4, oneTBB, libwebp, the
# common part of ICU) from Debian's source packages with mingw-w64, into a prefix
# that is kept between runs. Header-only libraries (nlohmann-json, toml++, stb) are
# linked in from the system, each folder on its own.
# Usage: scripts/win-deps.sh [PREFIX]   (default: $QMK_WIN_DEPS or /var/cache/ferrovane/win-deps-v1)
set -euo pipefail
prefix=${1:-${QMK_WIN_DEPS:-/var/cache/ferrovane/win-deps-v1}}
[ -f "$prefix/.complete" ] && exit 0
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${QMK_JOBS:-$(nproc)}  # QMK_JOBS: how many compilers at once
export DEBIAN_FRONTEND=noninteractive

# Source packages need a deb-src entry for the same archive as the binary one.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    src=/etc/apt/sources.list.d/debian.sources
    if [ -f "$src" ]; then
        awk 'BEGIN{RS="";ORS="\n\n"} /Types: deb/ && /debian-archive-keyring/ {sub(/Types: deb/,"Types: deb-src"); print; exit}' \
            "$src" > /etc/apt/sources.list.d/ferrovane-deb-src.sources
    else
        grep '^deb ' /etc/apt/sources.list | head -n 1 | sed 's/^deb /deb-src /' \
            > /etc/apt/sources.list.d/ferrovane-deb-src.list
    fi
    apt-get update -qq </dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get source -qq lz4 onetbb libwebp icu </dev/null >/dev/null 2>&1
mkdir -p "$prefix"
tc="$here/cmake/mingw-w64.cmake"
common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_CROSSCOMPILING_EMULATOR=)

cmake -S lz4-*/build/cmake -B b-lz4 "${common[@]}" -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF >/dev/null
cmake --build b-lz4 -j "$jobs" --target install >/dev/null

# libwebp: the decoder, and the demux library whose animation decoder gives the first frame of
# an animated WebP (built beside the decoder; only the muxer and the tools are left out).
cmake -S libwebp-* -B b-webp "${common[@]}" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
    -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF \
    -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
    -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=OFF >/dev/null
cmake --build b-webp -j "$jobs" --target install >/dev/null

cmake -S onetbb-* -B b-tbb "${common[@]}" -DTBB_TEST=OFF -DTBB_STRICT=OFF -DTBB_EXAMPLES=OFF \
    -DTBBMALLOC_BUILD=OFF >/dev/null
cmake --build b-tbb -j "$jobs" --target install >/dev/null

# ICU: only the common library with the built-in stub data, which is all that
# root-locale lower-casing and property lookups need.
icu=$(ls -d icu-*/)
mkdir -p b-icu "$prefix/include/unicode" "$prefix/lib"
ls "$icu"source/common/*.cpp "$icu"source/stubdata/stubdata.cpp \
  | xargs -P "$jobs" -I{} sh -c 'x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -w -c \
      -DU_COMMON_IMPLEMENTATION -DU_STATIC_IMPLEMENTATION -I'"$icu"'source/common \
      "{}" -o b-icu/$(echo "{}" | tr / _).o'
x86_64-w64-mingw32-ar rcs "$prefix/lib/libicuuc.a" b-icu/*.o
cp "$icu"source/common/unicode/*.h "$prefix/include/unicode/"

# Header-only libraries: one link per library, never the whole system include folder.
mkdir -p "$prefix/header-only"
ln -sfn /usr/include/nlohmann "$prefix/header-only/nlohmann"
ln -sfn /usr/include/toml++ "$prefix/header-only/toml++"
ln -sfn /usr/include/stb "$prefix/header-only/stb"
touch "$prefix/.complete"
echo "windows dependencies in $prefix" >&2
