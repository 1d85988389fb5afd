# Shell helpers that stand the whole system up on one machine: a throwaway CA, a control plane,
# a relay, a gateway and two sample services, all on 127.0.0.1. Sourced by scripts/run.sh and
# the system test; everything they start is recorded and stopped by tw_stop_all.
#
# Callers set TW_STATE (a private folder for certificates, configuration and logs) and TW_BIN
# (the build folder) before calling anything here.

tw_pids=()
tw_names=()

tw_log() { printf '%s\n' "$*" >&2; }

# A free TCP port on 127.0.0.1 (and the same number is then tried for UDP by callers that need it).
tw_free_port() {
  python3 - <<'PY'
import socket
for _ in range(50):
    t = socket.socket(); t.bind(("127.0.0.1", 0)); port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port))
    except OSError:
        t.close(); continue
    u.close(); t.close(); print(port); break
PY
}

# A CA and one server certificate for localhost and 127.0.0.1, valid for two days. The keys stay
# in the state folder, readable by the owner only.
tw_make_pki() {
  local dir=$TW_STATE/pki
  mkdir -p "$dir" && chmod 700 "$dir"
  [ -f "$dir/server.pem" ] && return 0
  (
    cd "$dir"
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
      -out ca.pem -days 2 -subj "/CN=Tarnwick local CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
      -out server.csr -subj "/CN=localhost" 2>/dev/null
    printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -out server.pem -extfile server.ext 2>/dev/null
    rm -f server.csr server.ext ca.srl
  )
}

# Starts a program in the background with its output in $TW_STATE/logs/NAME.log and records it.
tw_spawn() {
  local name=$1
  shift
  mkdir -p "$TW_STATE/logs"
  "$@" >>"$TW_STATE/logs/$name.log" 2>&1 &
  local pid=$!
  tw_pids+=("$pid")
  tw_names+=("$name")
  echo "$pid" >"$TW_STATE/$name.pid"
}

tw_stop_one() {
  local name=$1 pid
  pid=$(cat "$TW_STATE/$name.pid" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$TW_STATE/$name.pid"
}

tw_stop_all() {
  local pid
  for pid in "${tw_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${tw_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  local name
  for name in "${tw_names[@]}"; do rm -f "$TW_STATE/$name.pid"; done
  tw_pids=() tw_names=()
}

# Waits until `cmd...` succeeds, at most SECONDS; returns 1 on time-out.
tw_wait() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

tw_tcp_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# Writes the deployment description from the current route list. TW_ROUTES holds one line per
# route: "MAPPING_ID PROTOCOL TARGET PUBLIC_PORT".
tw_write_deployment() {
  local routes="" id proto target port sep=""
  while read -r id proto target port; do
    [ -n "$id" ] || continue
    routes+="$sep
        {\"mapping_id\": $id, \"protocol\": \"$proto\", \"target_addr\": \"$target\",
         \"listen\": {\"relay-1\": \"127.0.0.1:$port\"}}"
    sep=","
  done <<<"$TW_ROUTES"
  # Written beside and renamed, so that a reader never sees half a file.
  cat >"$TW_STATE/deployment.json.tmp" <<JSON
{
  "lease_seconds": ${TW_LEASE:-30},
  "relays": [
    {"node_id": "relay-1", "address": "127.0.0.1:$TW_RELAY_PORT", "server_name": "localhost"}
  ],
  "gateways": [
    {
      "id": "$TW_GATEWAY_ID",
      "token_sha256": "$(printf '%s' "$TW_GATEWAY_TOKEN" | sha256sum | cut -d' ' -f1)",
      "relays": ["relay-1"],
      "routes": [$routes
      ]
    }
  ]
}
JSON
  mv "$TW_STATE/deployment.json.tmp" "$TW_STATE/deployment.json"
}

tw_start_control() {
  local extra=()
  [ -n "${TW_FAULT_SWITCH:-}" ] && extra+=(--fault-switch)
  tw_spawn control "$TW_BIN/control/tarnwick-control" --deployment "$TW_STATE/deployment.json" \
    --cert "$TW_STATE/pki/server.pem" --key "$TW_STATE/pki/server.key" \
    --listen "127.0.0.1:$TW_CONTROL_PORT" "${extra[@]}"
  tw_wait 20 tw_tcp_open 127.0.0.1 "$TW_CONTROL_PORT"
}

tw_start_relay() {
  tw_spawn relay "$TW_BIN/relay/tarnwick-relay" --deployment "$TW_STATE/deployment.json" \
    --node relay-1 --cert "$TW_STATE/pki/server.pem" --key "$TW_STATE/pki/server.key" \
    --admin "127.0.0.1:$TW_ADMIN_PORT"
  # Asked through the admin port, which opens after the tunnel listener: a bare connection to
  # the tunnel port would count as a failed handshake in the relay's metrics.
  tw_wait 20 tw_metrics
}

tw_start_gateway() {
  (
    umask 077
    cat >"$TW_STATE/gateway.json" <<JSON
{"control_url": "https://127.0.0.1:$TW_CONTROL_PORT", "gateway_id": "$TW_GATEWAY_ID",
 "gateway_token": "$TW_GATEWAY_TOKEN", "ca_file": "$TW_STATE/pki/ca.pem"}
JSON
  )
  tw_spawn gateway "$TW_BIN/gateway/tarnwick-gateway" -config "$TW_STATE/gateway.json"
}

tw_metrics() { curl -fsS --max-time 5 "http://127.0.0.1:$TW_ADMIN_PORT/metrics"; }

# Whether the relay holds a tunnel from the gateway.
tw_online() { tw_metrics | grep -q "^tarnwick_relay_tunnels_online{gateway=\"$TW_GATEWAY_ID\"} 1"; }
tw_offline() { tw_metrics | grep -q "^tarnwick_relay_tunnels_online{gateway=\"$TW_GATEWAY_ID\"} 0"; }

tw_http_ok() { curl -fsS --max-time 5 "http://127.0.0.1:$1/" | grep -q "$2"; }
tw_dns_ok() { dig @127.0.0.1 -p "$1" +short +time=2 +tries=1 "$2" | grep -qx "$3"; }

# Starts the two sample services, the control plane, the relay and the gateway, and waits until
# the tunnel is up. Sets the TW_*_PORT variables it chooses.
tw_bring_up() {
  : "${TW_GATEWAY_ID:=gw-demo}"
  : "${TW_GATEWAY_TOKEN:=$(openssl rand -hex 24)}"
  TW_HTTP_PORT=$(tw_free_port) TW_DNS_PORT=$(tw_free_port)
  TW_CONTROL_PORT=$(tw_free_port) TW_RELAY_PORT=$(tw_free_port) TW_ADMIN_PORT=$(tw_free_port)
  TW_PUBLIC_HTTP=$(tw_free_port) TW_PUBLIC_DNS=$(tw_free_port)
  tw_make_pki

  mkdir -p "$TW_STATE/www"
  echo "<h1>Hello through the Tarnwick tunnel</h1>" >"$TW_STATE/www/index.html"
  tw_spawn http python3 -m http.server --bind 127.0.0.1 --directory "$TW_STATE/www" "$TW_HTTP_PORT"
  tw_spawn dns dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --pid-file= --listen-address=127.0.0.1 --bind-interfaces --port="$TW_DNS_PORT" \
    --host-record=hello.tarnwick.test,127.0.0.42
  tw_wait 20 tw_tcp_open 127.0.0.1 "$TW_HTTP_PORT" || { tw_log "the sample HTTP server did not start"; return 1; }

  TW_ROUTES="1 tcp 127.0.0.1:$TW_HTTP_PORT $TW_PUBLIC_HTTP
2 udp 127.0.0.1:$TW_DNS_PORT $TW_PUBLIC_DNS"
  tw_write_deployment
  tw_start_control || { tw_log "the control plane did not start (see $TW_STATE/logs/control.log)"; return 1; }
  tw_start_relay || { tw_log "the relay did not start (see $TW_STATE/logs/relay.log)"; return 1; }
  tw_start_gateway
  tw_wait 30 tw_online || { tw_log "the gateway did not come online (see $TW_STATE/logs/)"; return 1; }
}
