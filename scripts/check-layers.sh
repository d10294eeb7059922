#!/usr/bin/env bash
# The core's subsystem folders are layers: a folder may include only folders at or below
# it in the table below, and every folder may include src/platform. src/platform includes
# no core or command-line header, and the core includes no command-line header. Layers are
# judged by the text of the include, so no include under src/ may climb with "..": such a
# path names one folder and opens another. A header of the platform's own
# (src/platform/*_internal.hpp) is included only by src/platform and tests/platform.
#   check-layers.sh [--graph] [root]
# fails (exit 1) naming the file, the line and the edge of every include that breaks this;
# with --graph it prints how often each folder includes each other folder ("from -> to  N").
set -euo pipefail
graph=0
if [ "${1:-}" = --graph ]; then
    graph=1
    shift
fi
root=${1:-.}

# Bottom up: common is the lowest layer, fileops the highest.
layers="common tree walk ntfs cleanup reports advice duplicates fileops"

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]'
cd "$root"
[ -d src/core ] || { echo "check-layers: no src/core under $root" >&2; exit 2; }

# One "file:line:target" line per include of a core, platform or cli header.
includes() {  # includes <folder> <prefix...>
    local dir=$1 prefixes
    shift
    prefixes=$(IFS='|'; echo "$*")
    grep -rnE "${include}(${prefixes})/" "$dir" --include='*.cpp' --include='*.hpp' \
        --include='*.c' --include='*.h' || true
}

# One "file:line:target" line per include under src/ whose path has a ".." step.
climbing() {
    grep -rnE "${include}([^\">]*/)?[.][.][/\">]" src --include='*.cpp' --include='*.hpp' \
        --include='*.c' --include='*.h' || true
}

# One "file:line:target" line per include of a platform header of its own from outside
# src/platform and tests/platform.
internal() {
    local dirs=() d
    for d in src tests bench fuzz; do [ -d "$d" ] && dirs+=("$d"); done
    grep -rnE "${include}platform/[^\">]*_internal[.]hpp[\">]" "${dirs[@]}" --include='*.cpp' \
        --include='*.hpp' --include='*.c' --include='*.h' | grep -vE '^(src|tests)/platform/' || true
}

if [ "$graph" -eq 1 ]; then
    includes src/core core | awk -v layers="$layers" -v inc="$include" '
        BEGIN { n = split(layers, order, " ") }
        {
            split($0, at, ":"); split(at[1], from, "/")
            line = $0; sub(/^[^:]*:[^:]*:/, "", line); sub(inc "core/", "", line)
            split(line, to, "/")
            if (from[3] != to[1]) count[from[3] " -> " to[1]]++
        }
        END {
            for (i = 1; i <= n; i++) for (j = 1; j <= n; j++) {
                k = order[i] " -> " order[j]
                if (k in count) { printf "%-26s %d\n", k, count[k]; delete count[k] }
            }
            for (k in count) printf "%-26s %d\n", k, count[k]
        }'
    exit 0
fi

bad=$(
    includes src/core core cli | awk -v layers="$layers" -v inc="$include" '
        BEGIN { n = split(layers, order, " "); for (i = 1; i <= n; i++) rank[order[i]] = i }
        {
            split($0, at, ":"); split(at[1], from, "/")
            line = $0; sub(/^[^:]*:[^:]*:/, "", line); sub(inc, "", line)
            split(line, to, "/")
            where = at[1] ":" at[2] ": " from[3] " -> "
            if (to[1] == "cli") { print where "cli: the core includes the command line"; next }
            if (!(from[3] in rank)) { print where to[2] ": " from[3] " is not in the layer table"; next }
            if (!(to[2] in rank)) { print where to[2] ": " to[2] " is not in the layer table"; next }
            if (rank[to[2]] > rank[from[3]])
                print where to[2] ": " to[2] " is a higher layer than " from[3]
        }'
    includes src/platform core cli | awk -v inc="$include" '
        {
            split($0, at, ":")
            line = $0; sub(/^[^:]*:[^:]*:/, "", line); sub(inc, "", line)
            split(line, to, "/")
            print at[1] ":" at[2] ": platform -> " to[1] ": the platform includes no " to[1] " header"
        }'
    climbing | awk -v inc="$include" '
        {
            split($0, at, ":")
            line = $0; sub(/^[^:]*:[^:]*:/, "", line); sub(inc, "", line); sub(/[">].*/, "", line)
            print at[1] ":" at[2] ": " line ": an include climbs with \"..\" (name it from src/)"
        }'
    internal | awk -v inc="$include" '
        {
            split($0, at, ":")
            line = $0; sub(/^[^:]*:[^:]*:/, "", line); sub(inc, "", line); sub(/[">].*/, "", line)
            print at[1] ":" at[2] ": " line ": the platform'"'"'s own, for src/platform and tests/platform"
        }'
)
if [ -n "$bad" ]; then
    echo "$bad"
    echo "includes against the layers (bottom up: $layers)" >&2
    exit 1
fi
echo "core subsystems include only their own layer or lower ones"
