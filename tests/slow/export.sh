#!/usr/bin/env bash
# End to end: scan --export writes CSV, XLSX and HTML that other programs read back as
# the folder table, names the default file after the folder and the time, and fails with
# exit code 4 and the user's message when the file cannot be written.
# Usage: export.sh <ferrovane-cli> <build dir>
set -euo pipefail
cli=$(readlink -f "$1")
work=$(mktemp -d)
trap 'umount "$work/full" 2>/dev/null || true; chattr -R -i "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work/home" TMPDIR="$work/tmp" TZ=CST-8 FERROVANE_DATA_DIR="$work/data"
unset FERROVANE_TEST_HOOKS FERROVANE_TEST_DISK_FULL RS_QUAYMARK_DATA_DIR
mkdir -p "$HOME" "$TMPDIR" "$FERROVANE_DATA_DIR"
fail() { echo "FAIL: $*" >&2; exit 1; }

# A folder whose children have awkward names and all different sizes.
src="$work/資料 src"
mkdir -p "$src"

mk() {  # mk <name> <bytes>
    head -c "$2" /dev/zero >"$src/$1"
}
mk 'plain.txt' 100
mk 'comma, here.txt' 200
mk 'quote "q".txt' 300
mk $'line\nbreak.txt' 400
mk '中文檔名.png' 500
mk '=SUM(A1).csv' 600
mk '-minus.txt' 700
mk '@at.txt' 800
mk $'\tlead tab.txt' 900
mk '<b>&amp;.html' 1000
mk $'ctl\x01char.txt' 1100
mk $'bad\xffbyte.bin' 1200
mkdir "$src/sub folder"
head -c 5000 /dev/zero >"$src/sub folder/inner.mp4"
touch -d '2024-05-01 13:30:00 +0800' "$src"/* "$src/sub folder/inner.mp4" "$src/sub folder"

cd "$work"

# CSV read by Python's csv module gives the folder table.
"$cli" scan "$src" --export csv --out "$work/out.csv" >/dev/null || fail "csv export"
python3 - "$src" "$work/out.csv" <<'PY'
import csv, os, sys
src, out = sys.argv[1], sys.argv[2]
def size(p):
    if os.path.isdir(p) and not os.path.islink(p):
        return sum(size(os.path.join(p, n)) for n in os.listdir(p))
    return os.lstat(p).st_size
rows = []
for name in os.listdir(src):
    shown = name.encode('utf-8', 'surrogatepass').decode('utf-8', 'replace')
    rows.append((shown, size(os.path.join(src, name))))
rows.sort(key=lambda r: -r[1])
with open(out, encoding='utf-8-sig', newline='') as f:
    got = list(csv.reader(f))
assert got[0] == ['名稱', '類型', '大小', '單位', '大小（位元組）', '檔案數', '修改日期', '路徑'], got[0]
assert len(got) == len(rows) + 1, (len(got), len(rows))
for (name, n), line in zip(rows, got[1:]):
    want = "'" + name if name[:1] in ('=', '+', '-', '@', '\t', '\r') else name
    assert line[0] == want, (line[0], want)
    assert int(line[4]) == n, (line, n)
    assert line[6] == '2024/05/01', line
    assert line[7] == os.path.join(src, name).encode('utf-8', 'surrogatepass').decode('utf-8', 'replace'), line
print("csv rows ok:", len(rows))
PY

# XLSX: a valid archive of well-formed parts that LibreOffice reads as the same rows.
"$cli" scan "$src" --export excel --out "$work/out.xlsx" >/dev/null || fail "xlsx export"
unzip -tqq "$work/out.xlsx" >/dev/null || fail "unzip -t"
mkdir -p "$work/parts" && (cd "$work/parts" && unzip -qq "$work/out.xlsx")
find "$work/parts" -type f | while read -r part; do
    xmllint --noout "$part" || fail "not well-formed: $part"
done
if command -v soffice >/dev/null; then
    mkdir -p "$work/lo"
    timeout 120 soffice --headless --norestore -env:UserInstallation=file://$work/lo-profile \
        --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false' \
        --outdir "$work/lo" "$work/out.xlsx" >/dev/null 2>&1 || fail "LibreOffice conversion"
    python3 - "$work/out.csv" "$work/lo/out.csv" <<'PY'
import csv, sys, re
with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:
    ours = list(csv.reader(f))
with open(sys.argv[2], encoding='utf-8', newline='') as f:
    lo = list(csv.reader(f))
assert len(lo) == len(ours), (len(lo), len(ours))
assert lo[0] == ours[0], lo[0]
ctl = re.compile('[\x00-\x08\x0b\x0c\x0e-\x1f]')
for a, b in zip(ours[1:], lo[1:]):
    name = a[0][1:] if a[0][:1] == "'" else a[0]   # the workbook needs no apostrophe
    assert b[0] == ctl.sub('', name), (b[0], name)
    assert b[1] == a[1] and b[3] == a[3], (a, b)
    assert float(b[4]) == float(a[4]), (a, b)      # byte count
    assert float(b[5]) == float(a[5]), (a, b)      # file count
    assert b[6].startswith('05/01/2024 13:30'), (a, b)   # the date cell, in LibreOffice's raw form
print("xlsx rows ok:", len(lo) - 1)
PY
else
    echo "LibreOffice not installed: workbook not opened"
fi

# HTML: one page, every name escaped, nothing loaded from elsewhere.
"$cli" scan "$src" --export html --out "$work/out.html" >/dev/null || fail "html export"
grep -q '&lt;b&gt;&amp;amp;.html' "$work/out.html" || fail "html name not escaped"
! grep -q '<b>&amp;' "$work/out.html" || fail "raw name in html"
! grep -Eq '(src|href)=|url\(|@import' "$work/out.html" || fail "html loads something"

# Default names, --top, and the JSON summary's exported path.
mkdir -p "$work/cwd" "$work/_build" "$work/__"
head -c 10 /dev/zero >"$work/_build/x"
(cd "$work/cwd" && "$cli" scan "$work/_build" --export csv >/dev/null) || fail "default csv"
ls "$work/cwd" | grep -Eq '^Ferrovane-build-[0-9]{8}-[0-9]{4}\.csv$' || fail "default name: $(ls "$work/cwd")"
(cd "$work/cwd" && "$cli" scan "$work/__" --export excel >/dev/null) || fail "default xlsx"
ls "$work/cwd" | grep -Eq '^Ferrovane-掃描-[0-9]{8}-[0-9]{4}\.xlsx$' || fail "default name: $(ls "$work/cwd")"
json=$(cd "$work/cwd" && "$cli" scan "$src" --top 3 --export csv --out rel.csv --json)
python3 - "$json" "$work/cwd/rel.csv" <<'PY'
import json, sys
j = json.loads(sys.argv[1])
assert j['exported'] == sys.argv[2], j.get('exported')
assert list(j)[-1] == 'exported'
with open(sys.argv[2], encoding='utf-8-sig', newline='') as f:
    assert len(f.read().split('\r\n')) == 1 + 3 + 1
PY

# Failures: exit 4 with the message, and only a file this call wrote is removed.
expect_fail() {  # expect_fail <pattern> <command...>
    local pattern=$1; shift
    set +e
    err=$("$@" 2>&1 >/dev/null); code=$?
    set -e
    [ "$code" = 4 ] || fail "exit $code (want 4): $*: $err"
    grep -qF -- "$pattern" <<<"$err" || fail "message: $err (want $pattern)"
}
expect_fail "匯出失敗 / export failed: $work/no/such/x.csv: 找不到要存檔的資料夾「$work/no/such」。" \
    "$cli" scan "$src" --export csv --out "$work/no/such/x.csv"

# A read-only folder, as an unprivileged user: the old file there stays as it was.
ro="$work/ro"
mkdir -p "$ro" && echo old >"$ro/keep.csv" && chmod 755 "$work" "$ro" && chmod 644 "$ro/keep.csv"
chmod o+rx "$work" "$src" "$src/sub folder"
if command -v setpriv >/dev/null && setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null &&
   setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$cli"; then
    expect_fail "沒有權限寫入「$ro/keep.csv」。請改存到「文件」或桌面。" \
        setpriv --reuid=65534 --regid=65534 --clear-groups "$cli" scan "$src" --export csv --out "$ro/keep.csv"
    [ "$(cat "$ro/keep.csv")" = old ] || fail "old file changed"
    expect_fail "沒有權限寫入「$ro/new.csv」" \
        setpriv --reuid=65534 --regid=65534 --clear-groups "$cli" scan "$src" --export csv --out "$ro/new.csv"
    [ ! -e "$ro/new.csv" ] || fail "file left behind"
    echo "read-only folder as an unprivileged user: ok"
else
    echo "cannot run as an unprivileged user: read-only test skipped"
fi

# A full small tmpfs: the disk-full message, and the half-written file is gone.
if unshare -m true 2>/dev/null; then
    # 400 files of 1 to 400 zero bytes, written by one program rather than one each.
    python3 - "$src" <<'PY'
import sys
for n in range(1, 401):
    with open(f"{sys.argv[1]}/filler-with-a-rather-long-name-{n}.dat", "wb") as f:
        f.write(bytes(n))
PY
    mkdir -p "$work/full"
    set +e
    err=$(unshare -m bash -c "mount -t tmpfs -o size=16k tmpfs '$work/full' && echo old >'$work/full/old.csv' &&
        '$cli' scan '$src' --export csv --out '$work/full/old.csv'; code=\$?;
        ls -A '$work/full'; exit \$code" 2>&1)
    code=$?
    set -e
    [ "$code" = 4 ] || fail "full tmpfs: exit $code: $err"
    grep -qF "的空間不夠，沒有存好「$work/full/old.csv」（只剩 " <<<"$err" || fail "full tmpfs message: $err"
    ! grep -q '^old.csv$' <<<"$err" || fail "partial file left on the full disk"
    rm -f "$src"/filler-*
    echo "full tmpfs: ok"
else
    echo "no mount namespace: full-disk test skipped"
fi

# The disk-full test hook: every format fails, an existing file is removed.
for f in csv xlsx html; do
    echo old >"$work/hook.$f"
    expect_fail "的空間不夠，沒有存好「$work/hook.$f」" env FERROVANE_TEST_HOOKS=1 FERROVANE_TEST_DISK_FULL=1 \
        "$cli" scan "$src" --export $f --out "$work/hook.$f"
    [ ! -e "$work/hook.$f" ] || fail "hook: file left"
done
echo "export end to end: ok"
