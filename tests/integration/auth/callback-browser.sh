#!/bin/sh
# Stand-in browser that plays the identity server's redirect itself: it sends
# the callback query in HV_TEST_CALLBACK, where {state} stands for the state of
# the authorization URL in $1.
url=$1
state=$(printf '%s' "$url" | sed -n 's/.*[?&]state=\([^&]*\).*/\1/p')
query=$(printf '%s' "$HV_TEST_CALLBACK" | sed "s/{state}/$state/g")
( curl -s -o /dev/null --max-time 10 "http://localhost:8080/callback?$query" & ) >/dev/null 2>&1
exit 0
