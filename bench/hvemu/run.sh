#!/usr/bin/env bash
# hvemu benchmarks: start-up time, and a 1 GiB download on loopback against `cp` of the
# same file. Usage: bench/hvemu/run.sh path/to/hvemu [size-in-MiB]
set -euo pipefail
hvemu=${1:?usage: run.sh path/to/hvemu [size-in-MiB]}
mib=${2:-1024}
runs=${RUNS:-3}

work=$(mktemp -d "${TMPDIR:-/tmp}/hvemu-bench-XXXXXX")
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/root/Bench" "$work/out"

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

# Start-up: from exec until the origin line is printed (the server accepts from then on).
mkfifo "$work/fifo"
best_start=
for _ in $(seq 10); do
  t0=$(now)
  "$hvemu" --root "$work/root" --port 0 >"$work/fifo" &
  spid=$!
  read -r origin <"$work/fifo"
  t1=$(now)
  curl -s -f -o /dev/null "$origin/web"  # it answers, too
  kill -TERM "$spid"
  wait "$spid" || true
  s=$(elapsed "$t0" "$t1")
  if [ -z "$best_start" ] || (( $(echo "$s < $best_start" | bc -l) )); then best_start=$s; fi
done
printf 'start-up (best of 10): %.1f ms\n' "$(echo "$best_start * 1000" | bc -l)"

head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/root/Bench/big.bin"
cat "$work/root/Bench/big.bin" >/dev/null  # both contenders read from the page cache

"$hvemu" --root "$work/root" --port 0 >"$work/origin" &
pid=$!
for _ in $(seq 100); do [ -s "$work/origin" ] && break; sleep 0.05; done
origin=$(head -n1 "$work/origin")
token=$(curl -s -d '' "$origin/_emu/token" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
id=$(curl -s "$origin/_emu/id?path=/Bench/big.bin" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')

best_cp= ; best_dl= ; best_null=
keep_best() { if [ -z "${!1}" ] || (( $(echo "$2 < ${!1}" | bc -l) )); then printf -v "$1" '%s' "$2"; fi; }
for _ in $(seq "$runs"); do
  rm -f "$work/out/cp.bin" "$work/out/dl.bin"
  t0=$(now); cp "$work/root/Bench/big.bin" "$work/out/cp.bin"; t1=$(now)
  keep_best best_cp "$(elapsed "$t0" "$t1")"
  rm -f "$work/out/cp.bin"
  t0=$(now)
  curl -s -f -o "$work/out/dl.bin" -H "Authorization: Bearer $token" "$origin/api/v4.3/download/files/$id"
  t1=$(now)
  keep_best best_dl "$(elapsed "$t0" "$t1")"
  t0=$(now)
  curl -s -f -o /dev/null -H "Authorization: Bearer $token" "$origin/api/v4.3/download/files/$id"
  t1=$(now)
  keep_best best_null "$(elapsed "$t0" "$t1")"
done
cmp "$work/root/Bench/big.bin" "$work/out/dl.bin"
rate() { echo "$mib / $1" | bc -l; }
printf 'cp                 %d MiB: %.2f s (%.0f MiB/s)\n' "$mib" "$best_cp" "$(rate "$best_cp")"
printf 'download to a file %d MiB: %.2f s (%.0f MiB/s), %.2f of cp speed\n' "$mib" "$best_dl" "$(rate "$best_dl")" \
  "$(echo "$best_cp / $best_dl" | bc -l)"
printf 'download, dropped  %d MiB: %.2f s (%.0f MiB/s), %.2f of cp speed\n' "$mib" "$best_null" "$(rate "$best_null")" \
  "$(echo "$best_cp / $best_null" | bc -l)"
echo "goal: the download at no less than 0.50 of cp speed"
