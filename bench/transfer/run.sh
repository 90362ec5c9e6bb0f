#!/usr/bin/env bash
# `hvcli put` and `hvcli get` of one large file against curl making the same
# requests, side by side, on loopback against a private hvemu; elapsed time and
# peak resident memory of each process from /usr/bin/time.
#   run.sh HVEMU BENCH_API_CLIENT HVCLI [MiB]   (default 1024 MiB; RUNS=3 best-of)
# BENCH_API_CLIENT only writes the session file that hvcli reads.
set -euo pipefail
hvemu=$1 client=$2 hvcli=$3 mib=${4:-1024} runs=${RUNS:-3}
work=$(mktemp -d /tmp/hv-bench-transfer.XXXXXX)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/root/Bench" "$work/home" "$work/local" "$work/dl"
"$hvemu" --root "$work/root" --port 0 --quota $((4 * 1024 * 1024 * 1024 * 1024)) > "$work/origin" &
pid=$!
for _ in $(seq 1 100); do [ -s "$work/origin" ] && break; sleep 0.05; done
origin=$(head -n1 "$work/origin")
api="$origin/api/v4.3"
token=$(curl -s -X POST "$origin/_emu/token" -d '{"ttl":36000}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
idof() { curl -s "$origin/_emu/id?path=$1" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("id",""))' 2>/dev/null || true; }
folder=$(idof /Bench)
export HOME="$work/home" LOCALAPPDATA="$work/appdata" HALVORA_ID_SERVER_URL="$origin"
"$client" session "$api" "$token" "$origin" > /dev/null

src="$work/local/big.bin"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$src"
size=$(stat -c %s "$src")
chunk=$((5 * 1024 * 1024))

# curl's upload: the start, then the same 5 MiB chunks over one connection.
split -b $chunk -d -a 4 "$src" "$work/local/piece."
curl_upload() {
  local id cfg="$work/curl.cfg" off=0 first=1
  id=$(curl -s -X POST "$api/upload/resumable" -H "Authorization: Bearer $token" \
    -H "Content-Type: application/json" \
    -d "{\"filename\":\"big.bin\",\"parentId\":\"$folder\",\"fileSize\":$size,\"modified\":\"2024-01-01T00:00:00.000Z\",\"conflictHandling\":1}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["uploadId"])')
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
# Each upload creates its file anew, as a first `put` does.
drop() {
  local id
  id=$(idof /Bench/big.bin)
  [ -n "$id" ] && curl -s -X DELETE -H "Authorization: Bearer $token" "$api/files/$id" > /dev/null || true
}
hvcli_put() {
  # The time of the whole command: start, session, path lookup, the walk and the upload.
  /usr/bin/time -f "%e %M" "$hvcli" --no-log put "$src" /Bench 2>&1 >/dev/null </dev/null | tail -n1
}
hvcli_get() {
  rm -rf "$work/dl/hv"
  /usr/bin/time -f "%e %M" "$hvcli" --no-log get /Bench/big.bin "$work/dl/hv" 2>&1 >/dev/null </dev/null | tail -n1
}
curl_get() {
  local fid=$1
  rm -f "$work/dl/curl.out"
  /usr/bin/time -f "%e %M" curl -s -o "$work/dl/curl.out" -H "Authorization: Bearer $token" \
    "$api/download/files/$fid" 2>&1 | tail -n1
}
best() { sort -n -k1,1 | head -n1; }

echo "payload: $mib MiB, best of $runs, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# Alternate the two sides so that a change in the machine's load hits both alike.
cu="" hu=""
for _ in $(seq 1 "$runs"); do
  drop; cu+="$(curl_upload)"$'\n'
  drop; hu+="$(hvcli_put)"$'\n'
done
cmp "$src" "$work/root/Bench/big.bin"
fid=$(idof /Bench/big.bin)
cd_="" hd=""
for _ in $(seq 1 "$runs"); do
  cd_+="$(curl_get "$fid")"$'\n'
  hd+="$(hvcli_get)"$'\n'
done
cmp "$src" "$work/dl/hv/big.bin"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$mib" "$(echo -n "$cu" | best)" "$(echo -n "$hu" | best)" "$(echo -n "$cd_" | best)" "$(echo -n "$hd" | best)" <<'PY'
import sys
mib = float(sys.argv[1])
cu, hu, cd, hd = (tuple(map(float, a.split())) for a in sys.argv[2:6])
def row(name, c, h):
    print(f"| {name} | {c[0]:.2f} s ({mib/c[0]:.0f} MiB/s) | {h[0]:.2f} s ({mib/h[0]:.0f} MiB/s) "
          f"| {c[0]/h[0]:.2f} | {c[1]/1024:.1f} MiB | {h[1]/1024:.1f} MiB |")
print("| transfer | curl | hvcli | ratio (curl time / hvcli time) | curl peak RSS | hvcli peak RSS |")
print("|---|---|---|---|---|---|")
row("put", cu, hu)
row("get", cd, hd)
PY
