#!/bin/bash
# mft-diff and read-bench on real NTFS images against a read-only mount.
# The drive table pairs an image with the mount of another image: the mount
# of the image itself must give no difference; the mount of an older copy
# stands for a mount whose cache missed a change (a file grown and a file
# created behind it), which must be listed with its raw record dumped byte
# for byte and decoded. Usage: mft_diff_image.sh CLI BUILD_DIR. Needs root
# (FUSE mounts inside unshare -m); elsewhere it says why and passes.
set -euo pipefail
cli=$1

if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then echo "skipped: needs root and /dev/fuse"; exit 0; fi
for t in mkntfs ntfs-3g fusermount unshare python3 stat; do
    command -v "$t" >/dev/null || { echo "skipped: $t missing"; exit 0; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp TMPDIR=$tmp TZ=UTC FERROVANE_DATA_DIR=$tmp/data
t0=$(date +%s)

old=$tmp/old.img; new=$tmp/new.img
truncate -s 8M "$old"
mkntfs -F -f -q -L DIFF -c 4096 -s 512 "$old" >/dev/null 2>&1
mkdir -p "$tmp/m" "$tmp/ro"
unshare -m bash -euo pipefail -s "$old" "$tmp/m" <<'EOS'
ntfs-3g "$1" "$2"
trap 'cd /; fusermount -u "$2"' EXIT
mkdir -p "$2/d/sub"
head -c 100 /dev/urandom > "$2/d/a.txt"
head -c 5000 /dev/urandom > "$2/d/grow.bin"
head -c 30 /dev/urandom > "$2/d/sub/c.txt"
EOS
cp "$old" "$new"
unshare -m bash -euo pipefail -s "$new" "$tmp/m" <<'EOS'
ntfs-3g "$1" "$2"
trap 'cd /; fusermount -u "$2"' EXIT
head -c 3000 /dev/urandom >> "$2/d/grow.bin"
head -c 77 /dev/urandom > "$2/d/sub/new.txt"
EOS

unshare -m bash -euo pipefail -s "$old" "$new" "$tmp" "$cli" <<'EOS'
old=$1; new=$2; tmp=$3; cli=$4
ntfs-3g -o ro,posix_nlink "$old" "$tmp/ro"
trap 'fusermount -u "$tmp/ro" 2>/dev/null || true' EXIT
grow_rec=$(stat -c %i "$tmp/ro/d/grow.bin")

FERROVANE_VOLUMES="X=$old@$tmp/ro" "$cli" mft-diff 'X:\d' --out "$tmp/clean" > "$tmp/clean.txt"
FERROVANE_VOLUMES="X=$new@$tmp/ro" "$cli" mft-diff 'X:\d' --out "$tmp/changed" --threads 1 \
    > "$tmp/changed.txt"
FERROVANE_VOLUMES="X=$new@$tmp/ro" "$cli" read-bench X: "$old" --threads 1,2 --chunk-mb 1 \
    > "$tmp/bench.txt"
python3 - "$tmp" "$new" "$grow_rec" <<'EOF'
import json, struct, sys
tmp, image, grow_rec = sys.argv[1], sys.argv[2], int(sys.argv[3])

clean = json.load(open(f"{tmp}/clean/summary.json"))
assert clean["differences"] == 0 and clean["by_kind"] == {}, clean
assert clean["top_folders_mft_minus_walk"] == [], clean
assert clean["mft"]["files"] == clean["walk"]["files"] == 3, clean
assert open(f"{tmp}/clean/diff.tsv", "rb").read() == \
    b"\xef\xbb\xbfkind\tpath\tdir\twalk_size\tmft_size\tstat_size\tstat_links\trecord\n"
assert json.load(open(f"{tmp}/clean/records/index.json")) == []
assert open(f"{tmp}/clean.txt").read().endswith(f"差異清單 / differences: {tmp}/clean/diff.tsv\n")

s = json.load(open(f"{tmp}/changed/summary.json"))
assert s["differences"] == 2, s
assert s["by_kind"] == {"size": {"bytes_mft_minus_walk": "3000", "count": 1},
                        "only_mft": {"bytes_mft_minus_walk": "77", "count": 1}}, s["by_kind"]
assert s["by_verdict_first_detail"]["mft_wrong"]["count"] == 1, s
assert s["top_folders_mft_minus_walk"] == [["grow.bin", "3000"], ["sub", "77"]], s
rows = [l.split("\t") for l in open(f"{tmp}/changed/diff.tsv", encoding="utf-8-sig").read().splitlines()]
assert rows[1][:8] == ["size", "X:\\d\\grow.bin", "false", "5000", "8000", "5000", "1", str(grow_rec)], rows
assert rows[2][:5] == ["only_mft", "X:\\d\\sub\\new.txt", "false", "", "77"], rows

# The dumped record is the record as it lies in the image, byte for byte.
with open(image, "rb") as f:
    boot = f.read(512)
    sector = struct.unpack_from("<H", boot, 0x0B)[0]
    cluster = sector * boot[0x0D]
    lcn = struct.unpack_from("<Q", boot, 0x30)[0]
    raw_size = struct.unpack_from("<b", boot, 0x40)[0]
    record_size = 2 ** -raw_size if raw_size < 0 else raw_size * cluster
    f.seek(lcn * cluster + grow_rec * record_size)
    want = f.read(record_size)
    f.seek(lcn * cluster)
    want0 = f.read(record_size)
assert open(f"{tmp}/changed/records/{grow_rec}.bin", "rb").read() == want
assert open(f"{tmp}/changed/records/mft-0.bin", "rb").read() == want0
index = json.load(open(f"{tmp}/changed/records/index.json"))
assert [o["path"] for o in index] == ["X:\\d\\grow.bin", "X:\\d\\sub\\new.txt"], index
g = index[0]
assert g["verdict"] == "mft_wrong" and g["stat_size"] == 5000 and g["stat_links"] == 1, g
assert g["table"]["size"] == 8000 and g["table"]["name"] == "grow.bin", g
r = g["records"][0]
assert (r["record"], r["size"], r["file"], r["names"][0]["name"]) == \
    (grow_rec, 8000, f"{grow_rec}.bin", "grow.bin"), r
assert "error" not in r and index[1]["records"][0]["size"] == 77, index

lines = open(f"{tmp}/bench.txt").read().splitlines()
assert lines[0].startswith("X:: $MFT in ") and lines[0].endswith(" read from \\\\.\\X: +0"), lines
assert len(lines) == 4 and lines[1].startswith("threads  1  chunk  1 MB"), lines
runs = json.loads(lines[3])
assert [(o["threads"], o["chunk_mb"]) for o in runs] == [(1, 1), (2, 1)], runs
assert all(o["bytes"] > 8 << 20 for o in runs), runs
print("mft-diff and read-bench on images: ok")
EOF
EOS
echo "mft_diff_image: ok in $(( $(date +%s) - t0 )) s"
