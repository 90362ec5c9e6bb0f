#!/usr/bin/env bash
# F5 of a large local file into a remote folder against the storage client's own
# upload (what `hvcli put` runs), on loopback against a private hvemu.
#   copy_run.sh HVEMU BENCH_API_CLIENT BENCH_TUI_COPY [MiB]   (default 1024; RUNS=3 best-of)
set -euo pipefail
hvemu=$1 client=$2 tuicopy=$3 mib=${4:-1024} runs=${RUNS:-3}
work=$(mktemp -d /tmp/hv-bench-tuicopy.XXXXXX)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/root/Bench" "$work/local"
"$hvemu" --root "$work/root" --port 0 --quota $((4 * 1024 * 1024 * 1024 * 1024)) > "$work/origin" &
pid=$!
for _ in $(seq 1 100); do [ -s "$work/origin" ] && break; sleep 0.05; done
origin=$(head -n1 "$work/origin")
api="$origin/api/v4.3"
token=$(curl -s -X POST "$origin/_emu/token" -d '{"ttl":36000}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
folder=$(curl -s "$origin/_emu/id?path=/Bench" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
src="$work/local/bench.bin"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$src"
# Every upload creates its file anew.
drop() { rm -f "$work/root/Bench/bench.bin"; }

best() { sort -n -k1,1 | head -n1; }
echo "payload: $mib MiB, best of $runs"
put=$(for _ in $(seq 1 "$runs"); do drop; "$client" upload "$api" "$token" "$src" "$folder"; done | best)
f5=$(for _ in $(seq 1 "$runs"); do drop; "$tuicopy" "$api" "$token" "$src" /Bench; done | best)
cmp "$src" "$work/root/Bench/bench.bin"
echo "client upload (seconds, peak KiB): $put"
echo "F5 (seconds, MiB/s, drawings/s, progress updates/s, slowest key ms): $f5"
python3 -c "import sys; a=float('$put'.split()[0]); b=float('$f5'.split()[0]); print(f'F5 throughput / client upload: {a/b:.2f}')"
