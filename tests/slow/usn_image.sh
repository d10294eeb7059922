#!/bin/bash
# The change journal end to end on a real NTFS image: save the tree with the
# journal position, make real changes through a FUSE mount, write the
# journal records those changes would have produced (tests/tools/usn_writer,
# since no Linux driver writes a journal), then replay them with usn-apply
# --verify and require no difference from a fresh walk of the changed volume.
# Usage: usn_image.sh CLI BUILD_DIR. Needs root, /dev/fuse and the writer.
set -euo pipefail
cli=$1; build=$2
writer=$build/usn_writer

if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then echo "skipped: needs root and /dev/fuse"; exit 0; fi
for t in mkntfs ntfs-3g fusermount unshare python3 stat; do
    command -v "$t" >/dev/null || { echo "skipped: $t missing"; exit 0; }
done
[ -x "$writer" ] || { echo "skipped: usn_writer not built (libntfs-3g missing)"; exit 0; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp TMPDIR=$tmp TZ=UTC FERROVANE_DATA_DIR=$tmp/data
fail() { echo "FAIL: $*" >&2; exit 1; }

img=$tmp/vol.img
truncate -s 64M "$img"
mkntfs -F -f -q -L JOURNAL -c 4096 -s 512 "$img" >/dev/null 2>&1
mkdir -p "$tmp/m" "$tmp/ro"

# --- the saved state ----------------------------------------------------------
unshare -m bash -euo pipefail -s "$img" "$tmp/m" <<'EOS'
ntfs-3g "$1" "$2"
trap 'cd /; fusermount -u "$2"' EXIT
cd "$2"
mkdir -p docs pics keep/sub old/inner gone 資料
head -c 100 /dev/urandom > docs/a.txt
head -c 200 /dev/urandom > docs/b.txt
head -c 3000 /dev/urandom > pics/p.jpg
head -c 1000 /dev/urandom > keep/sub/grow.dat
head -c 50000 /dev/urandom > keep/sub/shrink.dat
head -c 10 /dev/urandom > old/x.txt
head -c 20 /dev/urandom > old/inner/y.txt
head -c 1 /dev/urandom > gone/z1
head -c 2 /dev/urandom > gone/z2
head -c 7 /dev/urandom > 資料/報告.txt
EOS

"$writer" init "$img" 1048576 777
FERROVANE_VOLUMES="X=$img" "$cli" usn-save 'X:\' > "$tmp/save.json"
python3 - "$tmp/save.json" <<'EOF'
import json, sys
j = json.load(open(sys.argv[1]))
assert j["journal"] == 777 and j["next_usn"] == 1048576, j
assert j["files"] == 10 and j["size_bytes"] == 100 + 200 + 3000 + 1000 + 50000 + 10 + 20 + 3 + 7, j
EOF
echo "saved: $(cat "$tmp/save.json")"

# --- real changes, and the records they make -----------------------------------
# Each change appends the journal line it would have produced, in order:
# "FILE PARENT REASON ATTRIBUTES NAME" with record numbers from the mount.
unshare -m bash -euo pipefail -s "$img" "$tmp/m" "$tmp/records.txt" <<'EOS'
ntfs-3g "$1" "$2"
trap 'cd /; fusermount -u "$2"' EXIT
out=$3
cd "$2"
ino() { stat -c %i "$1"; }
rec() { echo "$*" >> "$out"; }
CLOSE=0x80000000; CREATE=0x00000100; DELETE=0x00000200; EXTEND=0x00000002; TRUNC=0x00000004
OLD=0x00001000; NEW=0x00002000
close() { printf '0x%08x' $(( CLOSE | $1 )); }

# A delete, then creations that may reuse its record number.
i=$(ino docs/b.txt); rm docs/b.txt; rec "$i $(ino docs) $(close $DELETE) 0x20 b.txt"
printf 'hello world' > docs/new.txt
rec "$(ino docs/new.txt) $(ino docs) 0x00000100 0x20 new.txt"
rec "$(ino docs/new.txt) $(ino docs) $(close $(( CREATE | EXTEND ))) 0x20 new.txt"
mkdir fresh; rec "$(ino fresh) $(ino .) $(close $CREATE) 0x10 fresh"
head -c 5000 /dev/urandom > fresh/f1.bin
rec "$(ino fresh/f1.bin) $(ino fresh) $(close $(( CREATE | EXTEND ))) 0x20 f1.bin"
# A damaged record: skipped and counted, later records still read.
echo damaged >> "$out"
# A rename within its folder: old name (passed over), new name, close.
mv pics/p.jpg pics/photo.jpg
rec "$(ino pics/photo.jpg) $(ino pics) $OLD 0x20 p.jpg"
rec "$(ino pics/photo.jpg) $(ino pics) $NEW 0x20 photo.jpg"
rec "$(ino pics/photo.jpg) $(ino pics) $(close $NEW) 0x20 photo.jpg"
# A file and a folder with contents moved to another folder.
mv docs/a.txt keep/a-moved.txt
rec "$(ino keep/a-moved.txt) $(ino keep) $(close $NEW) 0x20 a-moved.txt"
mv old keep/old2
rec "$(ino keep/old2) $(ino keep) $(close $NEW) 0x10 old2"
# Sizes changed in place.
head -c 300000 /dev/urandom >> keep/sub/grow.dat
rec "$(ino keep/sub/grow.dat) $(ino keep/sub) $EXTEND 0x20 grow.dat"
rec "$(ino keep/sub/grow.dat) $(ino keep/sub) $(close $EXTEND) 0x20 grow.dat"
truncate -s 10 keep/sub/shrink.dat
rec "$(ino keep/sub/shrink.dat) $(ino keep/sub) $(close $TRUNC) 0x20 shrink.dat"
# A folder deleted with its files, children first.
p=$(ino gone); root=$(ino .)
for f in z1 z2; do i=$(ino gone/$f); rm gone/$f; rec "$i $p $(close $DELETE) 0x20 $f"; done
rmdir gone; rec "$p $root $(close $DELETE) 0x10 gone"
# A file renamed to a name outside ASCII, and a file created after that.
mv 資料/報告.txt 資料/年度報告.txt
rec "$(ino 資料/年度報告.txt) $(ino 資料) $(close $NEW) 0x20 年度報告.txt"
# Enough records for several journal replies of 64 KiB.
mkdir bulk; b=$(ino bulk); rec "$b $(ino .) $(close $CREATE) 0x10 bulk"
# Sizes 1 to 49 bytes of "x" (a multiple of 50 gives 1), written by the shell itself: a
# program started per file costs minutes on a busy machine.
for i in $(seq 1 1500); do
    printf -v x '%*s' $(( i % 50 > 0 ? i % 50 : 1 )) ''
    printf '%s' "${x// /x}" > bulk/f$i.txt
done
stat -c '%i %n' bulk/* | while read -r i n; do rec "$i $b $(close $(( CREATE | EXTEND ))) 0x20 ${n#bulk/}"; done
# A folder created outside the saved tree ($Extend): not placed.
rec "0x00010000000000f0 11 $(close $CREATE) 0x10 elsewhere"
EOS
"$writer" append "$img" < "$tmp/records.txt"
echo "journal: $("$writer" position "$img"), $(grep -vc '^damaged' "$tmp/records.txt") records"

# --- replay and verify against a fresh walk of the changed volume ---------------
unshare -m bash -euo pipefail -s "$img" "$tmp" "$cli" <<'EOS'
img=$1; tmp=$2; cli=$3
ntfs-3g -o ro "$img" "$tmp/ro"
trap 'fusermount -u "$tmp/ro"' EXIT
export FERROVANE_VOLUMES="X=$img@$tmp/ro"
"$cli" usn-apply 'X:\' --verify > "$tmp/apply.json" 2> "$tmp/apply.err"
# The same saved tree again, through another form of the path.
"$cli" usn-apply 'x:/' --verify > "$tmp/apply2.json" 2> "$tmp/apply2.err"
EOS
cat "$tmp/apply.json"
python3 - "$tmp" <<'EOF'
import json, sys
tmp = sys.argv[1]
a = json.load(open(tmp + "/apply.json"))
b = json.load(open(tmp + "/apply2.json"))
lines = [l for l in open(tmp + "/records.txt").read().splitlines() if l != "damaged"]
want = {"records": len(lines), "created": 3 + 1501, "deleted": 4, "renamed": 5, "resized": 2, "ignored": 1}
assert a["applied"] == want, (a["applied"], want)
assert a["journal_records"] == len(lines), a
assert a["differences_vs_walk"] == 0, a["first_differences"]
assert a["first_differences"] == [], a
assert a["files_after"] == a["walk_files"] and a["bytes_after"] == a["walk_bytes"], a
assert a["files_before"] == 10 and a["files_after"] == 10 - 3 + 2 + 1500, a
for k in ("applied", "files_after", "bytes_after", "differences_vs_walk"):
    assert a[k] == b[k], (k, a[k], b[k])
err = open(tmp + "/apply.err").read()
assert "skipped 1 damaged journal records" in err, err
EOF
echo "usn-apply --verify: no difference"

# --- a saved subfolder: its root is a folder record, not the volume's root -------
FERROVANE_VOLUMES="X=$img" "$cli" usn-save 'X:\keep' > "$tmp/save2.json"
unshare -m bash -euo pipefail -s "$img" "$tmp/m" "$tmp/records2.txt" <<'EOS'
ntfs-3g "$1" "$2"
trap 'cd /; fusermount -u "$2"' EXIT
out=$3
cd "$2/keep"
ino() { stat -c %i "$1"; }
rec() { echo "$*" >> "$out"; }
head -c 777 /dev/urandom > top.bin; rec "$(ino top.bin) $(ino .) 0x80000102 0x20 top.bin"
i=$(ino sub/grow.dat); rm sub/grow.dat; rec "$i $(ino sub) 0x80000200 0x20 grow.dat"
mv old2/x.txt sub/x.txt; rec "$(ino sub/x.txt) $(ino sub) 0x80002000 0x20 x.txt"
EOS
"$writer" append "$img" < "$tmp/records2.txt"
unshare -m bash -euo pipefail -s "$img" "$tmp" "$cli" <<'EOS'
img=$1; tmp=$2; cli=$3
ntfs-3g -o ro "$img" "$tmp/ro"
trap 'fusermount -u "$tmp/ro"' EXIT
FERROVANE_VOLUMES="X=$img@$tmp/ro" "$cli" usn-apply 'X:\keep' --verify > "$tmp/apply3.json"
EOS
python3 - "$tmp/apply3.json" <<'EOF'
import json, sys
a = json.load(open(sys.argv[1]))
assert a["applied"] == {"records": 3, "created": 1, "deleted": 1, "renamed": 1, "resized": 0,
                        "ignored": 0}, a["applied"]
assert a["differences_vs_walk"] == 0, a["first_differences"]
EOF
echo "saved subfolder: no difference"

# --- $Extend's name index grown into index blocks ---------------------------------
grown=$tmp/grown.img
truncate -s 16M "$grown"
mkntfs -F -f -q -c 4096 -s 512 "$grown" >/dev/null 2>&1
"$writer" init "$grown" 65536 4321 120
FERROVANE_VOLUMES="G=$grown" "$cli" usn-save 'G:\' > "$tmp/grown.json"
python3 - "$tmp/grown.json" <<'EOF'
import json, sys
j = json.load(open(sys.argv[1]))
assert j["journal"] == 4321 and j["next_usn"] == 65536, j
EOF
echo "journal found through index blocks: ok"

# --- a volume without a journal ---------------------------------------------------
plain=$tmp/plain.img
truncate -s 16M "$plain"
mkntfs -F -f -q -c 4096 -s 512 "$plain" >/dev/null 2>&1
set +e
FERROVANE_VOLUMES="Y=$plain" "$cli" usn-save 'Y:\' > /dev/null 2> "$tmp/none.err"; rc=$?
set -e
[ "$rc" -eq 1 ] || fail "usn-save without a journal: exit $rc"
grep -qx '無法讀取 Y: 的變更紀錄：The volume change journal is not active. (os error 1179)' "$tmp/none.err" \
    || fail "usn-save without a journal: $(cat "$tmp/none.err")"
echo "no journal: ok"
