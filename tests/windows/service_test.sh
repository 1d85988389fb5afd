#!/usr/bin/env bash
# The gateway as a Windows service under Wine's service manager, against the real control plane
# and relay on 127.0.0.1: start (with start parameters that must change nothing), interrogation,
# a tunnel that carries traffic, an orderly stop, a stop that overruns its bound, and the
# console path ended by Ctrl+C.
#
#   tests/windows/service_test.sh WIN_BUILD [LINUX_BUILD]
#
# Expects a running Wine prefix with its variables exported (scripts/windows/wine.sh). The
# control plane and the relay are the Linux programs of LINUX_BUILD (default: build/ of this
# checkout, where they are built when missing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
win=$(cd "${1:?usage: service_test.sh WIN_BUILD [LINUX_BUILD]}" && pwd)
lin=${2:-$repo/build}
: "${WINEPREFIX:?a running Wine prefix is needed (scripts/windows/wine.sh)}"

gateway_exe=$win/gateway/tarnwick-gateway.exe
slow_exe=$win/gateway/tarnwick-gateway-slowstop.exe
svcctl_exe=$win/tests/windows/svcctl.exe
for f in "$gateway_exe" "$slow_exe" "$svcctl_exe"; do
  [ -f "$f" ] || { echo "service_test: $f is missing" >&2; exit 1; }
done
if [ ! -x "$lin/relay/tarnwick-relay" ] || [ ! -x "$lin/control/tarnwick-control" ]; then
  (cd "$repo" && bash scripts/build.sh release tarnwick-relay tarnwick-control >/dev/null)
  lin=$repo/build
fi

TW_STATE=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-service.XXXXXX")
TW_BIN=$lin
export TW_STATE TW_BIN
# shellcheck source=scripts/lib/system.sh
. "$repo/scripts/lib/system.sh"

service=TarnwickGateway
slow_service=TarnwickGatewaySlowStop
console_pid=

# Every Wine call reads /dev/null and writes to a file, never to a pipe (a process that Wine
# starts on the way would inherit it), and is bounded in time.
wine_run() {
  local seconds=$1 out=$TW_STATE/wine.out rc=0
  shift
  timeout "$seconds" wine "$@" </dev/null >"$out" 2>&1 || rc=$?
  tr -d '\r' <"$out"
  return "$rc"
}
# svcctl always prints a line, on stdout or stderr. Nothing at all means that Wine did not start
# it (seen now and then, see scripts/windows/test.sh): nothing ran, so it runs once more.
svcctl() {
  local out rc=0
  out=$(wine_run 90 "$svcctl_exe" "$@") || rc=$?
  if [ -z "$out" ]; then
    rc=0
    out=$(wine_run 90 "$svcctl_exe" "$@") || rc=$?
  fi
  [ -z "$out" ] || printf '%s\n' "$out"
  return "$rc"
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

cleanup() {
  set +e
  if [ -n "$console_pid" ]; then
    kill -KILL "$console_pid" 2>/dev/null
    { wait "$console_pid"; } 2>/dev/null
  fi
  for s in "$service" "$slow_service"; do
    svcctl stop "$s" >/dev/null 2>&1 && svcctl wait "$s" STOPPED 30 >/dev/null 2>&1
    wine_run 30 sc delete "$s" >/dev/null 2>&1
  done
  tw_stop_all
  rm -rf "$TW_STATE"
}
trap cleanup EXIT

fail() {
  echo "service_test: FAIL: $*" >&2
  for f in "$TW_STATE"/logs/*.log "$TW_STATE"/*.log; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -n 20 "$f" >&2
  done
  exit 1
}
step() { echo "service_test: $*"; }

# The field of a status line: field "state=RUNNING accepted=5 ..." state -> RUNNING
field() { sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1" | tail -n1; }
expect_status() {
  local line=$1 want=$2 what=$3
  [[ "$line" == *"$want"* ]] || fail "$what: expected '$want', got '$line'"
}

# --- the system around the gateway: a web target, the control plane and the relay ------------
TW_GATEWAY_ID=gw-windows
TW_GATEWAY_TOKEN=$(openssl rand -hex 24)
TW_HTTP_PORT=$(tw_free_port)
TW_CONTROL_PORT=$(tw_free_port)
TW_RELAY_PORT=$(tw_free_port)
TW_ADMIN_PORT=$(tw_free_port)
TW_PUBLIC_HTTP=$(tw_free_port)
tw_make_pki
marker="served-through-the-windows-gateway-$RANDOM"
mkdir -p "$TW_STATE/www"
echo "$marker" >"$TW_STATE/www/index.html"
tw_spawn http python3 -m http.server --bind 127.0.0.1 --directory "$TW_STATE/www" "$TW_HTTP_PORT"
tw_wait 20 tw_tcp_open 127.0.0.1 "$TW_HTTP_PORT" || fail "the web target did not start"
TW_ROUTES="1 tcp 127.0.0.1:$TW_HTTP_PORT $TW_PUBLIC_HTTP"
tw_write_deployment
tw_start_control || fail "the control plane did not start"
tw_start_relay || fail "the relay did not start"

(
  umask 077
  cat >"$TW_STATE/gw.json" <<JSON
{"control_url": "https://127.0.0.1:$TW_CONTROL_PORT", "gateway_id": "$TW_GATEWAY_ID",
 "gateway_token": "$TW_GATEWAY_TOKEN", "ca_file": "$(winpath "$TW_STATE/pki/ca.pem" | sed 's/\\/\\\\/g')"}
JSON
)
config=$(winpath "$TW_STATE/gw.json")

# Only the lines the gateway may write while it runs: none, or a failed control cycle.
expect_quiet_log() {
  local f=$1
  [ -f "$f" ] || return 0
  if tr -d '\r' <"$f" | grep -v -x '[0-9/]* [0-9:]* gateway control synchronization unavailable' |
    grep -q .; then
    fail "unexpected lines in $(basename "$f"): $(head -c 400 "$f")"
  fi
}

# --- service: start, interrogate, traffic, stop -----------------------------------------------
step "registering $service"
wine_run 60 sc create "$service" binPath= "$(winpath "$gateway_exe") -config $config -log $(winpath "$TW_STATE/gw.log")" \
  start= demand >/dev/null || fail "sc create $service"

step "starting it, with start parameters that must change nothing"
out=$(svcctl start "$service" 30 -config 'Z:\nonexistent.json' -log 'Z:\nonexistent\x.log') ||
  fail "the service did not reach RUNNING: $out"
# The service manager marks a start pending before the process runs; whatever was seen before
# RUNNING must be that.
while read -r line; do
  case "$(field "$line" state)" in
    START_PENDING | RUNNING) ;;
    *) fail "unexpected state on the way to RUNNING: $line" ;;
  esac
done <<<"$out"
step "seen: $(sed 's/ accepted.*//' <<<"$out" | tr '\n' ' ')"
running=$(tail -n1 <<<"$out")
expect_status "$running" "state=RUNNING accepted=5 win32_exit=0 service_exit=0" "start"
pid=$(field "$running" pid)

step "interrogating it, and sending a control it ignores"
expect_status "$(svcctl interrogate "$service")" "state=RUNNING accepted=5" "interrogation"
svcctl control "$service" 200 >/dev/null || fail "a user-defined control was refused"
expect_status "$(svcctl query "$service")" "state=RUNNING accepted=5 win32_exit=0" "after control 200"

step "waiting for its tunnel, then sending traffic through the relay"
tw_wait 60 tw_online || fail "the service's tunnel did not come up"
tw_wait 30 tw_http_ok "$TW_PUBLIC_HTTP" "$marker" || fail "no traffic through the relay to the target"

step "stopping it"
svcctl stop "$service" >/dev/null || fail "the stop was refused"
stopped=$(svcctl wait "$service" STOPPED 30) || fail "the service did not stop: $stopped"
expect_status "$stopped" "state=STOPPED accepted=0 win32_exit=0 service_exit=0" "orderly stop"
ended=$(svcctl waitexit "$pid" 15) || fail "the service's process did not end after STOPPED"
step "$stopped; process $pid $ended"
tw_wait 30 tw_offline || fail "the tunnel stayed up after the stop"
expect_quiet_log "$TW_STATE/gw.log"

# --- service: a stop that overruns the 20-second bound ----------------------------------------
step "registering $slow_service, whose shutdown takes longer than the bound"
wine_run 60 sc create "$slow_service" binPath= "$(winpath "$slow_exe") -config $config -log $(winpath "$TW_STATE/slow.log")" \
  start= demand >/dev/null || fail "sc create $slow_service"
out=$(svcctl start "$slow_service" 30) || fail "the slow service did not reach RUNNING: $out"
pid=$(field "$(tail -n1 <<<"$out")" pid)
tw_wait 60 tw_online || fail "the slow service's tunnel did not come up"

step "stopping it: STOPPED with 1066/1 after the bound, and the process ends without the routine"
begin=$(date +%s)
svcctl stop "$slow_service" >/dev/null || fail "the stop was refused"
stopped=$(svcctl wait "$slow_service" STOPPED 60) || fail "the slow service did not stop: $stopped"
took=$(($(date +%s) - begin))
expect_status "$stopped" "state=STOPPED accepted=0 win32_exit=1066 service_exit=1" "overrunning stop"
((took >= 19)) || fail "STOPPED came ${took}s after the stop, before the 20-second bound"
# The routine would linger a minute more; the process must not wait for it.
ended=$(svcctl waitexit "$pid" 15) || fail "the process waited for the overrunning routine"
step "$stopped after ${took}s; process $pid $ended"
expect_quiet_log "$TW_STATE/slow.log"

# --- console: Ctrl+C ends the gateway in order ------------------------------------------------
step "running it from the console and interrupting it"
tw_wait 30 tw_offline || fail "a tunnel from the slow service is still up"
wine "$gateway_exe" -config "$config" -log "$(winpath "$TW_STATE/console.log")" \
  </dev/null >"$TW_STATE/console.out" 2>&1 &
console_pid=$!
tw_wait 60 tw_online || fail "the console gateway's tunnel did not come up"
tw_wait 30 tw_http_ok "$TW_PUBLIC_HTTP" "$marker" || fail "no traffic through the console gateway"
# Wine turns the interrupt into CTRL_C_EVENT.
kill -INT "$console_pid"
rc=0
for _ in $(seq 300); do kill -0 "$console_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$console_pid" 2>/dev/null && fail "the console gateway did not end within 30 s of Ctrl+C"
wait "$console_pid" || rc=$?
console_pid=
((rc == 0)) || fail "the console gateway ended with status $rc after Ctrl+C (58 is Wine's default Ctrl+C exit)"
tw_wait 30 tw_offline || fail "the tunnel stayed up after the console gateway ended"
expect_quiet_log "$TW_STATE/console.log"

step "a second Ctrl+C while the stop runs is absorbed"
wine "$slow_exe" -config "$config" -log "$(winpath "$TW_STATE/console-slow.log")" \
  </dev/null >"$TW_STATE/console-slow.out" 2>&1 &
console_pid=$!
tw_wait 60 tw_online || fail "the slow console gateway's tunnel did not come up"
kill -INT "$console_pid"
# Its routine has returned once the tunnel is down; the program then lingers for a minute.
tw_wait 30 tw_offline || fail "the slow console gateway did not stop its routine on Ctrl+C"
kill -INT "$console_pid"
sleep 3
kill -0 "$console_pid" 2>/dev/null || fail "a second Ctrl+C ended the process (status $(wait "$console_pid"; echo $?))"
kill -KILL "$console_pid"
{ wait "$console_pid" || true; } 2>/dev/null
console_pid=

step "PASS"
