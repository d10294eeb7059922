#!/bin/bash
# The Master File Table reader on real NTFS images (mkntfs + ntfs-3g).
# Usage: mft_image.sh CLI BUILD_DIR. Needs root (FUSE mounts inside unshare -m);
# elsewhere it says why and passes.
set -euo pipefail
cli=$1; build=$2
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../fixtures

if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then echo "skipped: needs root and /dev/fuse"; exit 0; fi
for t in mkntfs ntfs-3g fusermount setfattr fls unshare python3; do
    command -v "$t" >/dev/null || { echo "skipped: $t missing"; exit 0; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp TMPDIR=$tmp TZ=UTC FERROVANE_DATA_DIR=$tmp/data
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- geometries: cluster and sector sizes ------------------------------------
for opts in "-c 512 -s 512" "-c 65536 -s 4096" "-c 4096 -s 4096"; do
    img=$tmp/geo.img
    rm -f "$img"; truncate -s 64M "$img"
    # shellcheck disable=SC2086
    mkntfs -F -f -q $opts "$img" >/dev/null 2>&1
    mkdir -p "$tmp/m"
    unshare -m bash -ec 'ntfs-3g "$1" "$2"; mkdir -p "$2/a/b"; printf abc > "$2/a/b/x.txt"
                         fusermount -u "$2"' _ "$img" "$tmp/m"
    out=$(FERROVANE_VOLUMES="G=$img" "$cli" scan-mft G:)
    python3 - "$out" "$opts" <<'EOF'
import json, sys
j = json.loads(sys.argv[1])
want = {"files": 1, "folders": 2, "size_bytes": 3, "torn": 0, "orphan_extensions": 0}
got = {k: j[k] for k in want}
assert got == want, (sys.argv[2], got)
EOF
done
echo "geometries: ok"

# --- the big fixture ----------------------------------------------------------
img=$tmp/fixture.img; manifest=$tmp/manifest.tsv
t0=$(date +%s)
"$fixtures/make_ntfs_image.sh" "$img" "$manifest" 64
echo "fixture built in $(( $(date +%s) - t0 )) s: $(wc -l < "$manifest") entries"
fls -r -p "$img" > "$tmp/fls.txt"

# A torn record: flip a protected byte of one file's record in a copy.
cp "$img" "$tmp/torn.img"
rec=$(awk -F'\t' '$2 == "many/f100.dat" { print $4 }' "$manifest")
python3 - "$tmp/torn.img" "$rec" <<'EOF'
import struct, sys
path, rec = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    boot = f.read(512)
    sector = struct.unpack_from("<H", boot, 0x0B)[0]
    cluster = sector * boot[0x0D]
    lcn = struct.unpack_from("<Q", boot, 0x30)[0]
    at = lcn * cluster + rec * 1024 + 1022
    f.seek(at); b = f.read(1); f.seek(at); f.write(bytes([b[0] ^ 1]))
EOF

mkdir -p "$tmp/ro"
unshare -m bash -euo pipefail -s "$img" "$tmp" "$cli" "$build" "$manifest" <<'EOS'
img=$1; tmp=$2; cli=$3; build=$4; manifest=$5
ntfs-3g -o ro,posix_nlink,streams_interface=windows "$img" "$tmp/ro"
trap 'fusermount -u "$tmp/ro" 2>/dev/null || true' EXIT
export FERROVANE_VOLUMES="X=$img@$tmp/ro;Y=$tmp/torn.img"

QMK_MFT_IMAGE=$img QMK_MFT_MANIFEST=$manifest QMK_MFT_FLS=$tmp/fls.txt \
    "$build/qmk_tests" --gtest_filter='MftImage.*' --gtest_brief=1

"$cli" scan-mft X: > "$tmp/scan.json"
"$cli" scan-mft X: --threads 1 --chunk-mb 1 > "$tmp/scan1.json"
"$cli" scan-mft Y: > "$tmp/torn.json"
"$cli" compare 'X:\' > "$tmp/compare.txt"
"$cli" compare 'X:\many\' > "$tmp/compare-many.txt"
python3 - "$tmp" "$manifest" <<'EOF'
import json, sys
tmp, manifest = sys.argv[1], sys.argv[2]
files = dirs = size = 0
for line in open(manifest, encoding="utf-8"):
    kind, path, n, rec = line.rstrip("\n").split("\t")
    if kind in "DJ":
        dirs += 1
    else:
        files += 1
        size += int(n)
for name in ("scan.json", "scan1.json"):
    j = json.load(open(f"{tmp}/{name}"))
    got = (j["files"], j["folders"], j["size_bytes"], j["torn"], j["orphan_extensions"], j["root"])
    assert got == (files, dirs, size, 0, 0, "X:\\"), (name, got, files, dirs, size)
t = json.load(open(f"{tmp}/torn.json"))
assert (t["torn"], t["files"]) == (1, files - 1), t

def rows(name):
    out = {}
    for line in open(f"{tmp}/{name}", encoding="utf-8").read().splitlines()[1:]:
        if line.startswith("elapsed ms"):
            continue
        label = line[:28].rstrip()
        mft, walk, diff = line[29:].split()
        out[label] = (int(mft), int(walk), diff)
    return out
c = rows("compare.txt")
# Linux shows the two reparse links as symbolic links (see the image test):
# everything else must agree exactly.
for label, (mft, walk, diff) in c.items():
    if label in ("reparse", "files", "bytes"):
        continue
    assert mft == walk and diff == "0.0000", (label, mft, walk, diff)
assert c["files"][0] == files and c["files"][1] == files - 1, c["files"]
m = rows("compare-many.txt")
assert m["files"] == (3000, 3000, "0.0000") and m["bytes"][2] == "0.0000", m
print("scan-mft, torn copy and compare: ok")
EOF
EOS
echo "mft_image: ok in $(( $(date +%s) - t0 )) s"
