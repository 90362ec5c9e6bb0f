#!/bin/sh
# Stand-in browser that follows the authorization redirect and then loads the
# callback page twice (a reload), appending each HTTP status to HV_TEST_STATUS_FILE.
url=$1
loc=$(curl -s -o /dev/null -w '%{redirect_url}' --max-time 10 "$url") || exit 1
[ -n "$loc" ] || exit 1
(
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 10 "$loc" >>"$HV_TEST_STATUS_FILE"
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 10 "$loc" >>"$HV_TEST_STATUS_FILE"
) >/dev/null 2>&1 &
exit 0
