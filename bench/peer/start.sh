#!/usr/bin/env bash
# Peer-benchmark adapter: makes 127.0.0.1:FRONT_PORT reach TARGET through our control plane,
# relay and gateway, and returns once the gateway's tunnel is online.
#
#   client --TCP/UDP--> relay (FRONT_PORT) ==TLS tunnel (FRONT_PORT+1)== gateway --> TARGET
#   control plane on FRONT_PORT+2, relay metrics on FRONT_PORT+3
#
# usage: start.sh TARGET_HOST:PORT FRONT_PORT STATE_DIR [tcp|udp]
# Writes STATE_DIR/pids (control plane, relay, gateway), front, info and tls_endpoint. Uses the
# harness's BENCH_TLS_CERT/BENCH_TLS_KEY (a certificate for localhost) when given, else makes
# its own. The programs come from build/ (bash scripts/build.sh release).
set -euo pipefail
target=$1 front=$2 state=$3 proto=${4:-tcp}
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${OURS_BUILD_DIR:-$root/build}
for p in control/tarnwick-control relay/tarnwick-relay gateway/tarnwick-gateway; do
  if [ ! -x "$bin/$p" ]; then
    echo "not built: run 'bash scripts/build.sh release' in $root" >"$state/unavailable"
    exit 2
  fi
done
tunnel=$((front + 1)) control=$((front + 2)) admin=$((front + 3))

cert=${BENCH_TLS_CERT:-} key=${BENCH_TLS_KEY:-}
if [ -z "$cert" ] || [ ! -s "$cert" ]; then
  cert=$state/cert.pem key=$state/key.pem
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$key" \
    -out "$cert" -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
fi

token=$(openssl rand -hex 24)
cat >"$state/deployment.json" <<JSON
{
  "lease_seconds": 60,
  "relays": [{"node_id": "relay", "address": "127.0.0.1:$tunnel", "server_name": "localhost"}],
  "gateways": [{
    "id": "bench",
    "token_sha256": "$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)",
    "relays": ["relay"],
    "routes": [{"mapping_id": 1, "protocol": "$proto", "target_addr": "$target",
                "listen": {"relay": "127.0.0.1:$front"}}]
  }]
}
JSON
(
  umask 077
  printf '{"control_url": "https://127.0.0.1:%s", "gateway_id": "bench", "gateway_token": "%s", "ca_file": "%s"}\n' \
    "$control" "$token" "$cert" >"$state/gateway.json"
)

wait_tcp() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
fail() {
  echo "$1" >&2
  tail -n 20 "$state"/*.log >&2 || true
  exit 1
}

"$bin/control/tarnwick-control" --deployment "$state/deployment.json" --cert "$cert" --key "$key" \
  --listen "127.0.0.1:$control" >"$state/control.log" 2>&1 &
pids=$!
echo "$pids" >"$state/pids"
wait_tcp "$control" || fail "the control plane did not start"

"$bin/relay/tarnwick-relay" --deployment "$state/deployment.json" --node relay --cert "$cert" \
  --key "$key" --admin "127.0.0.1:$admin" >"$state/relay.log" 2>&1 &
pids="$pids $!"
echo "$pids" >"$state/pids"
wait_tcp "$tunnel" || fail "the relay did not start"

"$bin/gateway/tarnwick-gateway" -config "$state/gateway.json" >"$state/gateway.log" 2>&1 &
pids="$pids $!"
echo "$pids" >"$state/pids"

online=false
for _ in $(seq 150); do
  if curl -fsS --max-time 2 "http://127.0.0.1:$admin/metrics" 2>/dev/null |
    grep -q '^tarnwick_relay_tunnels_online{gateway="bench"} 1'; then
    online=true
    break
  fi
  sleep 0.1
done
$online || fail "the gateway's tunnel did not come online"

echo "127.0.0.1:$front" >"$state/front"
echo "127.0.0.1:$tunnel" >"$state/tls_endpoint"
echo "tarnwick control plane + relay + gateway, one TLS tunnel with the stream multiplexer ($proto)" >"$state/info"
