#!/usr/bin/env bash
# Storage-client throughput and memory against curl, and completion latency, on
# loopback against a private hvemu.
#   run.sh HVEMU BENCH_API_CLIENT HVCLI [MiB]   (default 1024 MiB; RUNS=3 best-of)
set -euo pipefail
hvemu=$1 client=$2 hvcli=$3 mib=${4:-1024} runs=${RUNS:-3}
. "$(dirname "$0")/../lib.sh"
bench_workdir api
mkdir -p "$work/root/Home/Photos" "$work/home" "$work/local"
for i in $(seq 1 200); do : > "$work/root/Home/Photos/img_$i.jpg"; done
bench_emu "$hvemu"
folder=$(bench_id /Bench)

src="$work/local/src.bin"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$src"
echo "payload: $mib MiB, best of $runs"
cu=$(for _ in $(seq 1 "$runs"); do bench_drop /Bench/curl.bin; bench_curl_upload "$src" curl.bin "$folder"; done | bench_best)
hu=$(for _ in $(seq 1 "$runs"); do bench_drop /Bench/bench.bin; "$client" upload "$api" "$token" "$src" "$folder"; done | bench_best)
fid=$(bench_id /Bench/bench.bin)
cd_=$(for _ in $(seq 1 "$runs"); do
  rm -f "$work/local/curl.out"
  /usr/bin/time -f "%e %M" curl -s -o "$work/local/curl.out" -H "Authorization: Bearer $token" \
    "$api/download/files/$fid" 2>&1 | tail -n1
done | bench_best)
hd=$(for _ in $(seq 1 "$runs"); do
  rm -f "$work/local/hv.out"
  "$client" download "$api" "$token" "$fid" "$work/local/hv.out"
done | bench_best)
cmp "$src" "$work/local/hv.out"

HOME="$work/home" "$client" session "$api" "$token" "$origin" > /dev/null
comp=$(for _ in $(seq 1 10); do
  s=$(date +%s.%N)
  HOME="$work/home" LOCALAPPDATA="$work/appdata" HALVORA_ID_SERVER_URL="$origin" \
    "$hvcli" __complete ls /Home/Photos/img_1 > /dev/null
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
done | sort -n | head -n1)

python3 - "$mib" "$cu" "$hu" "$cd_" "$hd" "$comp" <<'PY'
import sys
mib = float(sys.argv[1])
cu, hu, cd, hd = (tuple(map(float, a.split())) for a in sys.argv[2:6])
comp = float(sys.argv[6])
def row(name, c, h):
    print(f"| {name} | {c[0]:.2f} s ({mib/c[0]:.0f} MiB/s) | {h[0]:.2f} s ({mib/h[0]:.0f} MiB/s) | {c[0]/h[0]:.2f} | {c[1]/1024:.1f} MiB | {h[1]/1024:.1f} MiB |")
print("| transfer | curl | hvcli client | ratio (curl time / ours) | curl peak RSS | our peak RSS |")
print("|---|---|---|---|---|---|")
row("upload", cu, hu)
row("download", cd, hd)
print(f"\ncompletion request (hvcli __complete ls /Home/Photos/img_1, 200 entries), best of 10: {comp*1000:.0f} ms")
PY
