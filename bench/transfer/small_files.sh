#!/usr/bin/env bash
# Many small files behind a slow round trip: `hvcli put` and `hvcli get` of a
# folder of 300 files of 4 KiB in three levels, every request delayed 20 ms by
# hvemu, with the default number of transfers against --transfers 1 in the same
# run. Prints the times, the speed-up, the requests per file (from hvemu's
# journal) and each process's peak resident memory.
#   small_files.sh HVEMU BENCH_API_CLIENT HVCLI   (RUNS=3 best-of, DELAY_MS=20, FILES=300)
# BENCH_API_CLIENT only writes the session file that hvcli reads.
set -euo pipefail
hvemu=$1 client=$2 hvcli=$3 runs=${RUNS:-3} delay=${DELAY_MS:-20} files=${FILES:-300}
. "$(dirname "$0")/../lib.sh"
bench_start small "$hvemu"
mkdir -p "$work/home" "$work/local" "$work/dl"
export HOME="$work/home" LOCALAPPDATA="$work/appdata" HALVORA_ID_SERVER_URL="$origin"
unset HALVORA_TRANSFERS HALVORA_RETRIES
"$client" session "$api" "$token" "$origin" > /dev/null

# tree/ holds a third of the files, tree/a/ a third, tree/a/b/ the rest.
src="$work/local/tree"
mkdir -p "$src/a/b"
for i in $(seq 1 "$files"); do
  case $((i % 3)) in 0) d="$src" ;; 1) d="$src/a" ;; *) d="$src/a/b" ;; esac
  head -c 4096 /dev/urandom > "$d/f$i.bin"
done

admin() { curl -s -X "$1" "$origin/_emu/$2" ${3:+-H "Content-Type: application/json" -d "$3"} > /dev/null; }
journal_count() { curl -s "$origin/_emu/journal" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
slow() { admin DELETE faults; admin POST faults "{\"delayMs\": $delay, \"times\": 100000000}"; }

# One command: "seconds peak-KiB requests".
timed() {
  admin DELETE journal
  local t
  t=$(/usr/bin/time -f "%e %M" "$hvcli" --no-log "$@" 2>&1 >/dev/null </dev/null | tail -n1)
  echo "$t $(journal_count)"
}
put_run() { bench_drop /Bench/tree; slow; timed put "$src" /Bench "$@"; }
get_run() { rm -rf "$work/dl/tree"; slow; timed get /Bench/tree "$work/dl" "$@"; }

echo "files: $files of 4 KiB, delay $delay ms per request, best of $runs, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
p1="" p4="" g1="" g4=""
for _ in $(seq 1 "$runs"); do
  p1+="$(put_run --transfers 1)"$'\n'
  p4+="$(put_run)"$'\n'
done
diff -r "$src" "$work/root/Bench/tree"
for _ in $(seq 1 "$runs"); do
  g1+="$(get_run --transfers 1)"$'\n'
  g4+="$(get_run)"$'\n'
done
diff -r "$src" "$work/dl/tree"
admin DELETE faults
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$files" "$(echo -n "$p1" | bench_best)" "$(echo -n "$p4" | bench_best)" "$(echo -n "$g1" | bench_best)" "$(echo -n "$g4" | bench_best)" <<'PY'
import sys
files = int(sys.argv[1])
p1, p4, g1, g4 = (tuple(map(float, a.split())) for a in sys.argv[2:6])
print("| command | --transfers 1 | default (4) | speed-up | requests per file (1 / 4) | peak RSS (1 / 4) |")
print("|---|---|---|---|---|---|")
for name, one, four in (("put", p1, p4), ("get", g1, g4)):
    print(f"| {name} | {one[0]:.2f} s | {four[0]:.2f} s | {one[0]/four[0]:.2f}x | "
          f"{one[2]/files:.2f} / {four[2]/files:.2f} | {one[1]/1024:.1f} / {four[1]/1024:.1f} MiB |")
PY
