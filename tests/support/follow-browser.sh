#!/bin/sh
# Stand-in for a browser: follows the authorization redirect of $1 to the callback.
# Used as BROWSER by tests and the demo. The callback may answer late; do not block on it.
url=$1
[ -n "$url" ] || exit 2
# Fetch the authorization page without following, then hit the Location it gives.
loc=$(curl -s -o /dev/null -w '%{redirect_url}' --max-time 10 "$url") || exit 1
[ -n "$loc" ] || exit 1
( curl -s -o /dev/null --max-time 30 "$loc" & ) >/dev/null 2>&1
exit 0
