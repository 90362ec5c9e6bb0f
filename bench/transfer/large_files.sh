#!/usr/bin/env bash
# Large files with several transfers: `hvcli put` and `hvcli get` of one file of
# 1 GiB with the default number of transfers against --transfers 1 (the two
# alternate run by run), and of a folder of four files of a quarter of that, all
# four moving at once, against --transfers 1. Elapsed time and peak resident
# memory of each process from /usr/bin/time.
#   large_files.sh HVEMU BENCH_API_CLIENT HVCLI [MiB]   (default 1024 MiB; RUNS=3 best-of)
# BENCH_API_CLIENT only writes the session file that hvcli reads.
set -euo pipefail
hvemu=$1 client=$2 hvcli=$3 mib=${4:-1024} runs=${RUNS:-3}
. "$(dirname "$0")/../lib.sh"
bench_start large "$hvemu"
mkdir -p "$work/home" "$work/local/four" "$work/dl"
export HOME="$work/home" LOCALAPPDATA="$work/appdata" HALVORA_ID_SERVER_URL="$origin"
unset HALVORA_TRANSFERS HALVORA_RETRIES
"$client" session "$api" "$token" "$origin" > /dev/null

src="$work/local/big.bin"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$src"
for i in 1 2 3 4; do head -c $((mib * 256 * 1024)) /dev/urandom > "$work/local/four/part$i.bin"; done

timed() { /usr/bin/time -f "%e %M" "$hvcli" --no-log "$@" 2>&1 >/dev/null </dev/null | tail -n1; }
put_file() { bench_drop /Bench/big.bin; timed put "$src" /Bench "$@"; }
get_file() { rm -rf "$work/dl/f"; timed get /Bench/big.bin "$work/dl/f" "$@"; }
put_folder() { bench_drop /Bench/four; timed put "$work/local/four" /Bench "$@"; }
get_folder() { rm -rf "$work/dl/d"; timed get /Bench/four "$work/dl/d" "$@"; }

echo "payload: $mib MiB, best of $runs, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A t
for what in put_file get_file put_folder get_folder; do
  t[$what.1]="" t[$what.4]=""
  for _ in $(seq 1 "$runs"); do
    t[$what.1]+="$($what --transfers 1)"$'\n'
    t[$what.4]+="$($what)"$'\n'
  done
  case $what in
    put_file) cmp "$src" "$work/root/Bench/big.bin" ;;
    get_file) cmp "$src" "$work/dl/f/big.bin" ;;
    put_folder) diff -r "$work/local/four" "$work/root/Bench/four" ;;
    get_folder) diff -r "$work/local/four" "$work/dl/d/four" ;;
  esac
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

args=("$mib")
for what in put_file get_file put_folder get_folder; do
  args+=("$(echo -n "${t[$what.1]}" | bench_best)" "$(echo -n "${t[$what.4]}" | bench_best)")
done
python3 - "${args[@]}" <<'PY'
import sys
mib = float(sys.argv[1])
rows = [tuple(map(float, a.split())) for a in sys.argv[2:]]
names = ["put of one file", "get of one file", "put of four files", "get of four files"]
print("| command | --transfers 1 | default (4) | default time / time with 1 | peak RSS (1 / 4) |")
print("|---|---|---|---|---|")
for i, name in enumerate(names):
    one, four = rows[2 * i], rows[2 * i + 1]
    print(f"| {name} | {one[0]:.2f} s ({mib/one[0]:.0f} MiB/s) | {four[0]:.2f} s ({mib/four[0]:.0f} MiB/s) | "
          f"{four[0]/one[0]:.2f} | {one[1]/1024:.1f} / {four[1]/1024:.1f} MiB |")
PY
