#!/usr/bin/env bash
# sync put of a tree that is already in step, against diff -r of the same tree:
# 2,000 files of 1 KiB in 50 folders (the top and 49 below it). Prints the
# best times of both, their ratio, and from hvemu's journal the requests an
# unchanged sync makes (one listing per remote folder, one lookup of the top,
# nothing else); then changes 1 % of the files (half by size, half by time
# only) and counts the uploads of the next sync.
#   unchanged_tree.sh HVEMU BENCH_API_CLIENT HVCLI   (RUNS=5 best-of, FILES_PER_FOLDER=40, FOLDERS=50)
# BENCH_API_CLIENT only writes the session file that hvcli reads.
set -euo pipefail
hvemu=$1 client=$2 hvcli=$3 runs=${RUNS:-5} per=${FILES_PER_FOLDER:-40} folders=${FOLDERS:-50}
. "$(dirname "$0")/../lib.sh"
bench_start sync "$hvemu"
mkdir -p "$work/home" "$work/local"
export HOME="$work/home" LOCALAPPDATA="$work/appdata" HALVORA_ID_SERVER_URL="$origin"
unset HALVORA_TRANSFERS HALVORA_RETRIES
"$client" session "$api" "$token" "$origin" > /dev/null

src="$work/local/tree"
mkdir -p "$src"
for d in $(seq 1 "$folders"); do
  dir="$src"
  [ "$d" -gt 1 ] && dir="$src/dir$d" && mkdir -p "$dir"
  for i in $(seq 1 "$per"); do head -c 1024 /dev/urandom > "$dir/f$i.bin"; done
done
files=$((folders * per))

journal() { curl -s "$origin/_emu/journal"; }
clear_journal() { curl -s -X DELETE "$origin/_emu/journal" > /dev/null; }
# One command: its seconds, to the millisecond.
timed() {
  local t0 t1
  t0=$(date +%s%N)
  "$hvcli" --no-log "$@" > /dev/null 2>&1 < /dev/null
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000000 ))" | awk '{ printf "%.3f\n", $1 / 1000 }'
}

"$hvcli" --no-log sync put "$src" /Bench/tree > /dev/null
echo "files: $files of 1 KiB in $folders folders, best of $runs, load average: $(cut -d' ' -f1-3 /proc/loadavg)"

clear_journal
"$hvcli" --no-log sync put "$src" /Bench/tree > "$work/out"
tail -n1 "$work/out"
requests=$(journal | python3 -c '
import json, sys
j = json.load(sys.stdin)
listings = sum(1 for e in j if e["method"] == "GET" and e["path"].endswith("/contents"))
lookups = sum(1 for e in j if e["method"] == "GET" and e["path"] == "/api/v4.3/files")
print(len(j), listings, lookups, len(j) - listings - lookups)')

d="" s=""
for _ in $(seq 1 "$runs"); do
  d+="$(timed diff -r "$src" /Bench/tree)"$'\n'
  s+="$(timed sync put "$src" /Bench/tree)"$'\n'
done

# 1 %: half of them grow, the other half only get a new time.
changed=$((files / 100)) n=0
for f in $(find "$src" -name '*.bin' | sort | awk -v step=100 'NR % step == 0'); do
  n=$((n + 1))
  if [ $((n % 2)) -eq 0 ]; then echo more >> "$f"; else touch -d '2020-01-01 00:00:00' "$f"; fi
done
clear_journal
"$hvcli" --no-log sync put "$src" /Bench/tree > "$work/out"
tail -n1 "$work/out"
uploads=$(journal | python3 -c '
import json, sys
print(sum(1 for e in json.load(sys.stdin) if e["method"] == "POST" and e["path"].endswith("/upload/resumable")))')
diff -r "$src" "$work/root/Bench/tree"

python3 - "$requests" "$(echo -n "$d" | sort -n | head -n1)" "$(echo -n "$s" | sort -n | head -n1)" \
  "$folders" "$n" "$uploads" <<'PY'
import sys
total, listings, lookups, other = map(int, sys.argv[1].split())
diff, sync = float(sys.argv[2]), float(sys.argv[3])
folders, changed, uploads = map(int, sys.argv[4:7])
print("| measurement | figure |")
print("|---|---|")
print(f"| diff -r, unchanged tree | {diff:.3f} s |")
print(f"| sync put, unchanged tree | {sync:.3f} s ({sync / diff:.2f}x diff -r; goal at most 1.5x) |")
print(f"| requests of the unchanged sync | {total}: {listings} listings ({folders} folders), {lookups} lookup of the top, {other} other |")
print(f"| files changed / uploaded by the next sync | {changed} / {uploads} |")
PY
