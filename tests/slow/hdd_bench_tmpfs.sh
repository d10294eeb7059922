#!/bin/bash
# hdd-bench on a tmpfs named as drive B: by the drive table: the report lines
# and "hdd-bench.json" in byte order of the names (so link_stat_threads_12
# would come before link_stat_threads_2), and nothing it made left on B: at the end.
# Usage: hdd_bench_tmpfs.sh CLI BUILD_DIR. Needs root (a tmpfs mount inside
# unshare -m); elsewhere it says why and passes.
set -euo pipefail
cli=$1

if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root"; exit 0; fi
for t in unshare mount python3; do
    command -v "$t" >/dev/null || { echo "skipped: $t missing"; exit 0; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp TMPDIR=$tmp TZ=UTC FERROVANE_DATA_DIR=$tmp/data
mkdir -p "$tmp/b"
unshare -m bash -euo pipefail -s "$tmp" "$cli" <<'EOS'
tmp=$1; cli=$2
mount -t tmpfs -o size=64m tmpfs "$tmp/b"
FERROVANE_VOLUMES="B=/dev/null@$tmp/b" "$cli" hdd-bench --files 400 --delete-files 100 \
    --out "$tmp/out" > "$tmp/lines.txt"
[ -z "$(ls -A "$tmp/b")" ] || { echo "FAIL: left on B: $(ls -A "$tmp/b")"; exit 1; }
umount "$tmp/b"
EOS
python3 - "$tmp" <<'EOF'
import json, sys
tmp = sys.argv[1]
lines = open(f"{tmp}/lines.txt").read().splitlines()
names = [l.split(": ", 1)[0] for l in lines]
counts = [n.rsplit("_", 1)[1] for n in names if n.startswith("link_stat_threads_")]
assert names[:2] == ["create_files", "list_warm"] and names[-1] == "cleaned", names
assert counts[:3] == ["1", "2", "4"] and len(counts) == 4, counts
assert len(names) == 2 + 4 + 4 + 1, names
text = open(f"{tmp}/out/hdd-bench.json").read()
data = json.loads(text)
assert list(data) == sorted(set(names)), list(data)
for name, obj in data.items():
    assert list(obj) == sorted(obj), (name, list(obj))
for line in lines:
    name, value = line.split(": ", 1)
    assert json.loads(value).keys() == data[name].keys(), line
assert data["cleaned"] == {"left": False}, data["cleaned"]
assert data["list_warm"]["files"] == 400 and data["link_stat_threads_1"]["ok"] == 400, data
assert all(data[f"delete_threads_{n}"]["deleted"] == 100 for n in counts), data
assert isinstance(data["link_stat_threads_2"]["per_sec"], float), data
print("hdd-bench on a tmpfs B: ok")
EOF
