#!/usr/bin/env bash
# Storage-client throughput and memory against curl, and completion latency, on
# loopback against a private hvemu.
#   run.sh HVEMU BENCH_API_CLIENT HVCLI [MiB]   (default 1024 MiB; RUNS=3 best-of)
set -euo pipefail
hvemu=$1 client=$2 hvcli=$3 mib=${4:-1024} runs=${RUNS:-3}
work=$(mktemp -d /tmp/hv-bench-api.XXXXXX)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/root/Bench" "$work/root/Home/Photos" "$work/home" "$work/local"
for i in $(seq 1 200); do : > "$work/root/Home/Photos/img_$i.jpg"; done
"$hvemu" --root "$work/root" --port 0 --quota $((4 * 1024 * 1024 * 1024 * 1024)) > "$work/origin" &
pid=$!
for _ in $(seq 1 100); do [ -s "$work/origin" ] && break; sleep 0.05; done
origin=$(head -n1 "$work/origin")
api="$origin/api/v4.3"
token=$(curl -s -X POST "$origin/_emu/token" -d '{"ttl":36000}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
idof() { curl -s "$origin/_emu/id?path=$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'; }
folder=$(idof /Bench)

src="$work/local/src.bin"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$src"
size=$(stat -c %s "$src")
chunk=$((5 * 1024 * 1024))

# curl's upload: the same requests (start, then 5 MiB chunks over one connection).
split -b $chunk -d -a 4 "$src" "$work/local/piece."
curl_upload() {
  local id
  id=$(curl -s -X POST "$api/upload/resumable" -H "Authorization: Bearer $token" \
    -H "Content-Type: application/json" \
    -d "{\"filename\":\"curl.bin\",\"parentId\":\"$folder\",\"fileSize\":$size,\"modified\":\"2024-01-01T00:00:00.000Z\",\"conflictHandling\":1}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["uploadId"])')
  local cfg="$work/curl.cfg" off=0 first=1
  : > "$cfg"
  for p in "$work"/local/piece.*; do
    local len end
    len=$(stat -c %s "$p"); end=$((off + len - 1))
    [ $first -eq 1 ] || echo "next" >> "$cfg"
    first=0
    {
      echo "url = \"$api/upload/resumable?uploadid=$id\""
      echo "upload-file = \"$p\""
      echo "header = \"Authorization: Bearer $token\""
      echo "header = \"Content-Type: application/octet-stream\""
      echo "header = \"Content-Range: bytes $off-$end/$size\""
      echo "header = \"Expect:\""
      echo "output = /dev/null"
      echo "silent"
    } >> "$cfg"
    off=$((off + len))
  done
  /usr/bin/time -f "%e %M" curl -K "$cfg" 2>&1 >/dev/null | tail -n1
}

best() { sort -n -k1,1 | head -n1; }
# Each upload creates its file anew (replacing one costs the server more).
drop() {
  local id
  id=$(curl -s "$origin/_emu/id?path=/Bench/$1" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("id",""))' 2>/dev/null || true)
  [ -n "$id" ] && curl -s -X DELETE -H "Authorization: Bearer $token" "$api/files/$id" > /dev/null || true
}

echo "payload: $mib MiB, best of $runs"
cu=$(for _ in $(seq 1 "$runs"); do drop curl.bin; curl_upload; done | best)
hu=$(for _ in $(seq 1 "$runs"); do drop bench.bin; "$client" upload "$api" "$token" "$src" "$folder"; done | best)
fid=$(idof /Bench/bench.bin)
cd_=$(for _ in $(seq 1 "$runs"); do
  rm -f "$work/local/curl.out"
  /usr/bin/time -f "%e %M" curl -s -o "$work/local/curl.out" -H "Authorization: Bearer $token" \
    "$api/download/files/$fid" 2>&1 | tail -n1
done | best)
hd=$(for _ in $(seq 1 "$runs"); do
  rm -f "$work/local/hv.out"
  "$client" download "$api" "$token" "$fid" "$work/local/hv.out"
done | best)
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
