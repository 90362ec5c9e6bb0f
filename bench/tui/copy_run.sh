#!/usr/bin/env bash
# F5 of a large local file into a remote folder against the storage client's own
# upload (what `hvcli put` runs), on loopback against a private hvemu.
#   copy_run.sh HVEMU BENCH_API_CLIENT BENCH_TUI_COPY [MiB]   (default 1024; RUNS=3 best-of)
set -euo pipefail
hvemu=$1 client=$2 tuicopy=$3 mib=${4:-1024} runs=${RUNS:-3}
. "$(dirname "$0")/../lib.sh"
bench_start tuicopy "$hvemu"
mkdir -p "$work/local"
folder=$(bench_id /Bench)
src="$work/local/bench.bin"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$src"
# Every upload creates its file anew.
drop() { rm -f "$work/root/Bench/bench.bin"; }

echo "payload: $mib MiB, best of $runs"
put=$(for _ in $(seq 1 "$runs"); do drop; "$client" upload "$api" "$token" "$src" "$folder"; done | bench_best)
f5=$(for _ in $(seq 1 "$runs"); do drop; "$tuicopy" "$api" "$token" "$src" /Bench; done | bench_best)
cmp "$src" "$work/root/Bench/bench.bin"
echo "client upload (seconds, peak KiB): $put"
echo "F5 (seconds, MiB/s, drawings/s, progress updates/s, slowest key ms): $f5"
python3 -c "import sys; a=float('$put'.split()[0]); b=float('$f5'.split()[0]); print(f'F5 throughput / client upload: {a/b:.2f}')"
