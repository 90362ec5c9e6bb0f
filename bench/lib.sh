# Shared by the benchmark scripts (sourced, not run): a private hvemu on
# loopback, ids by path, and curl making the upload requests hvcli makes.
#
#   bench_workdir NAME            a work folder in $work, removed on exit, with
#                                 an empty $work/root/Bench
#   bench_emu HVEMU               hvemu serving $work/root; sets origin, api, token
#   bench_start NAME HVEMU        both
#   bench_id PATH                 the id of PATH, or nothing when it is absent
#   bench_drop PATH               deletes PATH through the API, if it is there
#   bench_curl_upload FILE NAME FOLDER_ID
#                                 curl uploads FILE as NAME in 5 MiB chunks over
#                                 one connection; prints "seconds peak-KiB"
#   bench_best                    the fastest of "seconds ..." lines on stdin

bench_pid=""
bench_cleanup() {
  [ -n "$bench_pid" ] && kill "$bench_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}

bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/hv-bench-$1.XXXXXX")
  trap bench_cleanup EXIT
  mkdir -p "$work/root/Bench"
}

bench_start() {
  bench_workdir "$1"
  bench_emu "$2"
}

bench_emu() {
  local hvemu=$1
  "$hvemu" --root "$work/root" --port 0 --quota $((4 * 1024 * 1024 * 1024 * 1024)) > "$work/origin" &
  bench_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/origin" ] && break; sleep 0.05; done
  origin=$(head -n1 "$work/origin")
  [[ "$origin" == http://127.0.0.1:* ]] || { echo "hvemu did not start" >&2; exit 1; }
  api="$origin/api/v4.3"
  token=$(curl -s -X POST "$origin/_emu/token" -d '{"ttl":36000}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
}

bench_id() {
  curl -s "$origin/_emu/id?path=$1" |
    python3 -c 'import json,sys; print(json.load(sys.stdin).get("id",""))' 2>/dev/null || true
}

bench_drop() {
  local id
  id=$(bench_id "$1")
  if [ -n "$id" ]; then curl -s -X DELETE -H "Authorization: Bearer $token" "$api/files/$id" > /dev/null || true; fi
}

bench_curl_upload() {
  local file=$1 name=$2 folder=$3 size pieces="$work/pieces" cfg="$work/curl.cfg" id off=0 first=1 p len end
  size=$(stat -c %s "$file")
  # The chunks are cut once per file; the cutting is not part of the time.
  if [ ! -f "$pieces/.of" ] || [ "$(cat "$pieces/.of")" != "$file" ]; then
    rm -rf "$pieces" && mkdir -p "$pieces"
    split -b $((5 * 1024 * 1024)) -d -a 4 "$file" "$pieces/piece."
    echo "$file" > "$pieces/.of"
  fi
  id=$(curl -s -X POST "$api/upload/resumable" -H "Authorization: Bearer $token" \
    -H "Content-Type: application/json" \
    -d "{\"filename\":\"$name\",\"parentId\":\"$folder\",\"fileSize\":$size,\"modified\":\"2024-01-01T00:00:00.000Z\",\"conflictHandling\":1}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["uploadId"])')
  : > "$cfg"
  for p in "$pieces"/piece.*; do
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

bench_best() { sort -n -k1,1 | head -n1; }
