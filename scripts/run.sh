#!/usr/bin/env bash
# The whole system on this machine: installs what is missing, builds, makes a throwaway CA, and
# starts a sample web server and DNS server, the control plane, a relay and the gateway, all on
# 127.0.0.1. It then shows both services answering through relay and tunnel and runs until
# Ctrl+C, which stops everything it started.
#
#   bash scripts/run.sh            run the demo until Ctrl+C
#   bash scripts/run.sh --check    bring it up, check both services through the tunnel, stop
#
# State (certificates, keys, configuration, logs) lives in ./demo-state (TW_STATE overrides).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: bash scripts/run.sh [--check]" >&2; exit 2 ;;
esac

export TW_STATE=${TW_STATE:-$root/demo-state} TW_BIN=$root/build
mkdir -p "$TW_STATE" && chmod 700 "$TW_STATE"
# One quick start per state folder: a second copy would rewrite the first one's deployment,
# tokens, ports and logs under its feet. The lock goes with the last process holding it, so a
# copy that died leaves nothing to clean up by hand.
exec 9>>"$TW_STATE/run.lock"
if ! flock -n 9; then
  echo "another quick start is running on $TW_STATE (pid $(cat "$TW_STATE/run.pid" 2>/dev/null || echo unknown));" >&2
  echo "stop it with Ctrl+C first, or give this one a folder of its own: TW_STATE=/tmp/demo2 bash scripts/run.sh" >&2
  exit 1
fi
echo $$ >"$TW_STATE/run.pid"

# The first run installs packages and builds three programs: about 10 minutes on two cores.
# Later runs find everything in place and start in seconds.
step_started=$SECONDS
echo "== checking packages (the first run installs the compilers and libraries: a few minutes)"
bash scripts/setup.sh
echo "== building the gateway, the relay and the control plane (the first build takes several minutes)"
build_log=$TW_STATE/build.log
# Ninja's "[done/total]" count on one line that updates (every tenth step when not on a
# terminal); the whole output goes to the log.
if ! bash scripts/build.sh release tarnwick-gateway tarnwick-relay tarnwick-control 2>&1 |
  tee "$build_log" | awk -v tty="$([ -t 1 ] && echo 1 || echo 0)" '
    match($0, /^\[[0-9]+\/[0-9]+\]/) {
      step = substr($0, RSTART, RLENGTH); split(step, n, /[][\/]/)
      if (tty) { printf "\r   %s %-60.60s", step, substr($0, RLENGTH + 2); shown = 1 }
      else if (int(10 * n[2] / n[3]) > tenth) { tenth = int(10 * n[2] / n[3]); print "   " step }
    }
    END { if (shown) printf "\n" }'; then
  tail -n 40 "$build_log" >&2
  echo "the build failed; the whole log is in $build_log" >&2
  exit 1
fi
echo "   ready after $((SECONDS - step_started)) s"
rm -rf "$TW_STATE/logs" "$TW_STATE/www"
# shellcheck source=scripts/lib/system.sh
. scripts/lib/system.sh
trap 'tw_stop_all; rm -f "$TW_STATE/run.pid"' EXIT
trap 'echo; echo "stopping..."; exit 0' INT TERM

echo "starting the sample services, the control plane, a relay and the gateway..."
tw_bring_up

failed=0
if tw_wait 15 tw_http_ok "$TW_PUBLIC_HTTP" "Hello through the Tarnwick tunnel"; then
  echo "ok   curl http://127.0.0.1:$TW_PUBLIC_HTTP/  ->  the web server behind the gateway answered"
else
  echo "FAIL curl http://127.0.0.1:$TW_PUBLIC_HTTP/ got no answer through the tunnel"; failed=1
fi
if tw_wait 15 tw_dns_ok "$TW_PUBLIC_DNS" hello.tarnwick.test 127.0.0.42; then
  echo "ok   dig @127.0.0.1 -p $TW_PUBLIC_DNS hello.tarnwick.test  ->  127.0.0.42 from the DNS server behind the gateway"
else
  echo "FAIL dig @127.0.0.1 -p $TW_PUBLIC_DNS hello.tarnwick.test got no answer through the tunnel"; failed=1
fi
if tw_wait 25 bash -c "curl -fsS --cacert '$TW_STATE/pki/ca.pem' https://127.0.0.1:$TW_CONTROL_PORT/v1/status | grep -q '\"online\"'"; then
  echo "ok   the control plane reports gateway $TW_GATEWAY_ID online"
else
  echo "FAIL the control plane does not report the gateway online"; failed=1
fi
if $check; then
  ((failed == 0)) && echo "whole-system check passed" || echo "whole-system check FAILED (logs: $TW_STATE/logs)"
  exit "$failed"
fi

cat <<TEXT

The gateway is online. Try:
  status page     https://127.0.0.1:$TW_CONTROL_PORT/   (CA: $TW_STATE/pki/ca.pem)
  web service     curl http://127.0.0.1:$TW_PUBLIC_HTTP/
  DNS service     dig @127.0.0.1 -p $TW_PUBLIC_DNS hello.tarnwick.test
  relay metrics   curl http://127.0.0.1:$TW_ADMIN_PORT/metrics
  edit a route    edit $TW_STATE/deployment.json (for example change a "listen" port); the
                  control plane, the relay and the gateway pick the change up within one
                  10-second cycle
  logs            $TW_STATE/logs/
Press Ctrl+C to stop everything.
TEXT
while true; do sleep 3600 & wait $!; done
