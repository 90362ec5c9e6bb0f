#!/usr/bin/env bash
# `hvcli put` and `hvcli get` of one large file against curl making the same
# requests, side by side, on loopback against a private hvemu; elapsed time and
# peak resident memory of each process from /usr/bin/time.
#   run.sh HVEMU BENCH_API_CLIENT HVCLI [MiB]   (default 1024 MiB; RUNS=3 best-of)
# BENCH_API_CLIENT only writes the session file that hvcli reads.
set -euo pipefail
hvemu=$1 client=$2 hvcli=$3 mib=${4:-1024} runs=${RUNS:-3}
. "$(dirname "$0")/../lib.sh"
bench_start transfer "$hvemu"
mkdir -p "$work/home" "$work/local" "$work/dl"
folder=$(bench_id /Bench)
export HOME="$work/home" LOCALAPPDATA="$work/appdata" HALVORA_ID_SERVER_URL="$origin"
"$client" session "$api" "$token" "$origin" > /dev/null

src="$work/local/big.bin"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$src"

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

echo "payload: $mib MiB, best of $runs, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# Alternate the two sides so that a change in the machine's load hits both alike.
cu="" hu=""
for _ in $(seq 1 "$runs"); do
  bench_drop /Bench/big.bin; cu+="$(bench_curl_upload "$src" big.bin "$folder")"$'\n'
  bench_drop /Bench/big.bin; hu+="$(hvcli_put)"$'\n'
done
cmp "$src" "$work/root/Bench/big.bin"
fid=$(bench_id /Bench/big.bin)
cd_="" hd=""
for _ in $(seq 1 "$runs"); do
  cd_+="$(curl_get "$fid")"$'\n'
  hd+="$(hvcli_get)"$'\n'
done
cmp "$src" "$work/dl/hv/big.bin"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$mib" "$(echo -n "$cu" | bench_best)" "$(echo -n "$hu" | bench_best)" "$(echo -n "$cd_" | bench_best)" "$(echo -n "$hd" | bench_best)" <<'PY'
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
