#!/usr/bin/env bash
# The whole authorization-code + PKCE flow against hvemu with curl alone, then a
# listing of the root folders with the token obtained.
set -euo pipefail
hvemu=${1:?usage: pkce_flow.sh path/to/hvemu}

root=$(mktemp -d)
out=$(mktemp)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$root" "$out"' EXIT
mkdir "$root/Documents" "$root/Pictures"

"$hvemu" --root "$root" --port 0 >"$out" &
pid=$!
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
origin=$(head -n1 "$out")
[[ $origin == http://127.0.0.1:* ]] || { echo "no origin from hvemu"; exit 1; }

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
verifier=$(head -c 32 /dev/urandom | b64url)
challenge=$(printf '%s' "$verifier" | openssl dgst -sha256 -binary | b64url)
state=$(head -c 16 /dev/urandom | b64url)
redirect=http://localhost:8080/callback

# The browser's step: the authorization request answers with a redirect to the callback.
location=$(curl -s -o /dev/null -w '%{redirect_url}' -G "$origin/identity/core/connect/authorize" \
  --data-urlencode response_type=code --data-urlencode client_id=hv_cli \
  --data-urlencode "redirect_uri=$redirect" \
  --data-urlencode "scope=api4 openid offline_access api4.settings" \
  --data-urlencode "state=$state" --data-urlencode access_type=offline \
  --data-urlencode "code_challenge=$challenge" --data-urlencode code_challenge_method=S256 \
  --data-urlencode prompt=login)
[[ $location == "$redirect?"* ]] || { echo "unexpected redirect: $location"; exit 1; }
query=${location#*\?}
code=$(tr '&' '\n' <<<"$query" | sed -n 's/^code=//p')
returned_state=$(tr '&' '\n' <<<"$query" | sed -n 's/^state=//p')
[ -n "$code" ] || { echo "no code in $location"; exit 1; }
[ "$returned_state" = "$state" ] || { echo "state changed: $returned_state"; exit 1; }

# The client's step: exchange the code with the verifier (client authentication by HTTP Basic).
reply=$(curl -s -f -u hv_cli: "$origin/identity/core/connect/token" \
  --data-urlencode grant_type=authorization_code --data-urlencode "code=$code" \
  --data-urlencode "redirect_uri=$redirect" --data-urlencode "code_verifier=$verifier")
token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["access_token"])' "$reply")

# The code is single-use.
status=$(curl -s -o /dev/null -w '%{http_code}' -u hv_cli: "$origin/identity/core/connect/token" \
  --data-urlencode grant_type=authorization_code --data-urlencode "code=$code" \
  --data-urlencode "redirect_uri=$redirect" --data-urlencode "code_verifier=$verifier")
[ "$status" = 400 ] || { echo "a used code was accepted again ($status)"; exit 1; }

api=$(curl -s -f -H "Authorization: Bearer $token" -H 'Accept: application/json' \
  "$origin/identity/core/connect/userinfo" | python3 -c 'import json,sys; print(json.load(sys.stdin)["web_url_api"])')
folders=$(curl -s -f -H "Authorization: Bearer $token" -H 'Accept: application/json' "$api/v4.3/settings/rootfolders")
names=$(python3 -c 'import json,sys; print(",".join(f["name"] for f in json.loads(sys.argv[1])))' "$folders")
[ "$names" = "Documents,Pictures" ] || { echo "root folders: $folders"; exit 1; }
echo "root folders: $names"
