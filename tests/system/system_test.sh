#!/usr/bin/env bash
# The whole system as separate processes on 127.0.0.1: control plane, relay and gateway, with a
# real web server and DNS server behind the gateway, driven by curl, dig and a headless browser.
#   usage: system_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export TW_BIN=$(cd "${1:?usage: system_test.sh BUILD_DIR}" && pwd)
export TW_STATE=$(mktemp -d /tmp/tw-system.XXXXXX)
export TW_FAULT_SWITCH=1
# shellcheck source=../../scripts/lib/system.sh
. "$root/scripts/lib/system.sh"
held=""
cleanup() {
  [ -n "$held" ] && kill "$held" 2>/dev/null
  tw_stop_all
  if [ "${failed:-1}" != 0 ]; then
    for f in "$TW_STATE"/logs/*.log; do echo "--- $f"; tail -n 30 "$f"; done
  fi
  rm -rf "$TW_STATE"
}
trap cleanup EXIT

passed=0 failed=0
step() {
  local name=$1
  shift
  if "$@"; then
    echo "ok   $name"; passed=$((passed + 1))
  else
    echo "FAIL $name"; failed=$((failed + 1))
  fi
}

fault() {
  curl -fsS --max-time 5 --cacert "$TW_STATE/pki/ca.pem" -X POST -H 'Content-Type: application/json' \
    -d "$1" "https://127.0.0.1:$TW_CONTROL_PORT/v1/fault" >/dev/null
}

if ! tw_bring_up; then
  failed=1
  echo "FAIL bring-up"
  echo "0 passed, 1 failed"
  exit 1
fi

step "curl reaches the web server through relay and tunnel" \
  tw_wait 15 tw_http_ok "$TW_PUBLIC_HTTP" "Hello through the Tarnwick tunnel"
step "dig reaches the DNS server over the UDP route" \
  tw_wait 15 tw_dns_ok "$TW_PUBLIC_DNS" hello.tarnwick.test 127.0.0.42

# The status page in a real browser, without JavaScript.
page() {
  timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --disable-javascript --ignore-certificate-errors --user-data-dir="$TW_STATE/chromium" \
    --dump-dom "https://127.0.0.1:$TW_CONTROL_PORT/" 2>/dev/null
}
status_page_shows_online() { tw_wait 25 bash -c "$(declare -f page); TW_STATE='$TW_STATE' TW_CONTROL_PORT=$TW_CONTROL_PORT page | grep -q '$TW_GATEWAY_ID' && TW_STATE='$TW_STATE' TW_CONTROL_PORT=$TW_CONTROL_PORT page | grep -qi 'online'"; }
step "the status page in a headless browser shows the gateway online" status_page_shows_online

# A route added live works within one cycle; a removed route's streams end.
TW_PUBLIC_HTTP2=$(tw_free_port)
TW_ROUTES+="
3 tcp 127.0.0.1:$TW_HTTP_PORT $TW_PUBLIC_HTTP2"
tw_write_deployment
step "a route added to the control plane's file works within one cycle" \
  tw_wait 30 tw_http_ok "$TW_PUBLIC_HTTP2" "Hello through the Tarnwick tunnel"

# Hold an idle connection open through route 3 (the web server waits for its request), then
# remove the route: the connection must end.
exec 5<>"/dev/tcp/127.0.0.1/$TW_PUBLIC_HTTP2"
TW_ROUTES=$(printf '%s\n' "$TW_ROUTES" | grep -v '^3 ')
tw_write_deployment
# It ends with a reset (the route was revoked, not finished) or an end of stream; only the
# time-out's status 124 means it was still open.
held_stream_ends() {
  local rc=0
  timeout 40 cat <&5 >/dev/null 2>&1 || rc=$?
  [ "$rc" != 124 ]
}
step "a removed route's streams end" held_stream_ends
exec 5<&-
step "a removed route no longer answers" tw_wait 30 bash -c "! curl -fsS --max-time 3 http://127.0.0.1:$TW_PUBLIC_HTTP2/ >/dev/null 2>&1"

# The relay dies and comes back: the gateway redials with backoff and traffic resumes.
kill -KILL "$(cat "$TW_STATE/relay.pid")"
wait "$(cat "$TW_STATE/relay.pid")" 2>/dev/null || true
sleep 1
tw_start_relay
step "after a relay restart the gateway is back online" tw_wait 60 tw_online
step "after a relay restart traffic resumes" \
  tw_wait 15 tw_http_ok "$TW_PUBLIC_HTTP" "Hello through the Tarnwick tunnel"

# The control plane answers 401: every tunnel is torn down within one cycle; then 200 again.
fault '{"status": 401}'
step "a 401 from the control plane tears the tunnel down within one cycle" tw_wait 25 tw_offline
step "while unauthorized nothing passes" bash -c "! curl -fsS --max-time 3 http://127.0.0.1:$TW_PUBLIC_HTTP/ >/dev/null 2>&1"
fault '{}'
step "after 200 again the gateway is back online" tw_wait 40 tw_online
step "after 200 again traffic flows" \
  tw_wait 15 tw_http_ok "$TW_PUBLIC_HTTP" "Hello through the Tarnwick tunnel"

echo "$passed passed, $failed failed"
exit $((failed > 0))
