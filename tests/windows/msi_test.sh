#!/usr/bin/env bash
# tarnwick-gateway.msi under Wine, against the real control plane and relay on 127.0.0.1:
# refusals that leave nothing behind, a silent install that registers and starts the service
# (command line, start type, recovery, folder permissions, configuration, no token in the log),
# the gateway online through the relay, a stop, an upgrade in place that keeps the
# configuration, a refused downgrade, an uninstall that keeps only the configuration, and one
# with REMOVE_CONFIG=1 that keeps nothing.
#
#   tests/windows/msi_test.sh WIN_BUILD [LINUX_BUILD]
#
# Expects a running Wine prefix with its variables exported (scripts/windows/wine.sh). Wine
# does not enforce file permissions (they are stored and read back, which is what is checked
# here), does not run rollback, and its service manager is not Windows': see the README.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
win=$(cd "${1:?usage: msi_test.sh WIN_BUILD [LINUX_BUILD]}" && pwd)
lin=${2:-$repo/build}
: "${WINEPREFIX:?a running Wine prefix is needed (scripts/windows/wine.sh)}"

msi=$win/dist/windows/tarnwick-gateway.msi
svcctl_exe=$win/tests/windows/svcctl.exe
inspect_exe=$win/tests/windows/inspect.exe
for f in "$msi" "$svcctl_exe" "$inspect_exe" "$win/gateway/tarnwick-gateway.exe" \
  "$win/dist/windows/tarnwick-setup-actions.dll"; do
  [ -f "$f" ] || { echo "msi_test: $f is missing" >&2; exit 1; }
done
if [ ! -x "$lin/relay/tarnwick-relay" ] || [ ! -x "$lin/control/tarnwick-control" ]; then
  (cd "$repo" && bash scripts/build.sh release tarnwick-relay tarnwick-control >/dev/null)
  lin=$repo/build
fi

TW_STATE=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-msi.XXXXXX")
TW_BIN=$lin
export TW_STATE TW_BIN
# shellcheck source=scripts/lib/system.sh
. "$repo/scripts/lib/system.sh"

service=TarnwickGateway
program_dir="$WINEPREFIX/drive_c/Program Files/Tarnwick"
config_dir="$WINEPREFIX/drive_c/ProgramData/Tarnwick"
expected_cmd='"C:\Program Files\Tarnwick\tarnwick-gateway.exe" -config C:\ProgramData\Tarnwick\gateway.json -log C:\ProgramData\Tarnwick\gateway.log'

# Every Wine call reads /dev/null and writes to a file, never to a pipe (a service that Wine
# starts on the way would inherit it), and is bounded in time.
wine_run() {
  local seconds=$1 out=$TW_STATE/wine.out rc=0
  shift
  timeout "$seconds" wine "$@" </dev/null >"$out" 2>&1 || rc=$?
  tr -d '\r' <"$out"
  return "$rc"
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }
svcctl() { wine_run 90 "$svcctl_exe" "$@"; }
inspect() { wine_run 60 "$inspect_exe" "$@"; }

# msiexec with a verbose log; the log (as UTF-8) ends up in $TW_STATE/NAME.log.
msiexec() {
  local name=$1 rc=0
  shift
  wine_run 180 msiexec "$@" /qn /l*v "$(winpath "$TW_STATE/$name.raw")" >/dev/null || rc=$?
  if [ "$(head -c2 "$TW_STATE/$name.raw" 2>/dev/null | od -An -tx1 | tr -d ' ')" = fffe ]; then
    iconv -f UTF-16LE -t UTF-8 "$TW_STATE/$name.raw" | tr -d '\r' >"$TW_STATE/$name.log"
  else
    tr -d '\r' <"$TW_STATE/$name.raw" >"$TW_STATE/$name.log" 2>/dev/null || :
  fi
  return "$rc"
}

cleanup() {
  set +e
  if [ -n "${installed:-}" ]; then
    wine_run 180 msiexec /x "$(winpath "$msi")" /qn REMOVE_CONFIG=1 >/dev/null
    wine_run 180 msiexec /x "$(winpath "$TW_STATE/upgrade.msi")" /qn REMOVE_CONFIG=1 >/dev/null
  fi
  rm -rf "$config_dir"
  tw_stop_all
  rm -rf "$TW_STATE"
}
trap cleanup EXIT

fail() {
  echo "msi_test: FAIL: $*" >&2
  for f in "$TW_STATE"/*.log "$TW_STATE"/logs/*.log "$config_dir/gateway.log"; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    grep -a -i -E 'tarnwick|error|return value 3' "$f" | tail -n 20 >&2
  done
  exit 1
}
step() { echo "msi_test: $*"; }

registered() { svcctl query "$service" >/dev/null 2>&1; }
products() {
  wine_run 60 reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    grep -c 'DisplayName.*Tarnwick Gateway' || :
}
# Nothing of the product may remain: no program, no service, no registration.
expect_nothing_installed() {
  local what=$1
  registered && fail "$what: the service is registered"
  [ -e "$program_dir" ] && fail "$what: $program_dir is there: $(ls "$program_dir")"
  [ "$(products)" = 0 ] || fail "$what: the product is still registered"
  return 0
}

# --- the system around the gateway: a web target, the control plane and the relay ------------
TW_GATEWAY_ID=gw-msi
TW_GATEWAY_TOKEN=$(openssl rand -hex 24)
TW_HTTP_PORT=$(tw_free_port)
TW_CONTROL_PORT=$(tw_free_port)
TW_RELAY_PORT=$(tw_free_port)
TW_ADMIN_PORT=$(tw_free_port)
TW_PUBLIC_HTTP=$(tw_free_port)
tw_make_pki
marker="served-through-the-installed-gateway-$RANDOM"
mkdir -p "$TW_STATE/www"
echo "$marker" >"$TW_STATE/www/index.html"
tw_spawn http python3 -m http.server --bind 127.0.0.1 --directory "$TW_STATE/www" "$TW_HTTP_PORT"
tw_wait 20 tw_tcp_open 127.0.0.1 "$TW_HTTP_PORT" || fail "the web target did not start"
TW_ROUTES="1 tcp 127.0.0.1:$TW_HTTP_PORT $TW_PUBLIC_HTTP"
tw_write_deployment
tw_start_control || fail "the control plane did not start"
tw_start_relay || fail "the relay did not start"

control_url=https://127.0.0.1:$TW_CONTROL_PORT
ca_file=$(winpath "$TW_STATE/pki/ca.pem")
good=(CONTROL_URL="$control_url" GATEWAY_ID="$TW_GATEWAY_ID" GATEWAY_TOKEN="$TW_GATEWAY_TOKEN"
      CA_FILE="$ca_file")

# The same package one version up, for the upgrade.
version=$(cat "$repo/dist/VERSION")
IFS=. read -r major minor patch <<<"$version"
bash "$repo/dist/windows/make-msi.sh" "$TW_STATE/upgrade.msi" "$major.$minor.$((patch + 1))" \
  "$win/gateway/tarnwick-gateway.exe" "$win/dist/windows/tarnwick-setup-actions.dll"

# The token is never logged. On Windows the installer masks what MsiHiddenProperties lists; Wine's
# installer ignores that list and dumps every property at the end, so those two dump lines are
# all that may hold it here, and the package must list both properties and hide the action's
# data.
expect_token_hidden() {
  local log=$1
  if grep -F "$TW_GATEWAY_TOKEN" "$log" |
    grep -v -E '^Property\(S\): (GATEWAY_TOKEN|WriteConfig) = ' | grep -q .; then
    fail "$(basename "$log") holds the token"
  fi
}
hidden=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "MsiHiddenProperties" {print $2}')
[ "$hidden" = "GATEWAY_TOKEN;WriteConfig" ] || fail "MsiHiddenProperties is '$hidden'"
type=$(msiinfo export "$msi" CustomAction | tr -d '\r' | awk -F'\t' '$1 == "WriteConfig" {print $2}')
((type & 0x2000)) || fail "WriteConfig does not hide its data (type $type)"

# --- refusals: each one a clear line in the log, and nothing left behind ----------------------
step "refusals leave nothing behind"
refusals=(
  "no properties|The first install needs CONTROL_URL, GATEWAY_ID and GATEWAY_TOKEN|"
  "a token alone|go together|GATEWAY_TOKEN=$TW_GATEWAY_TOKEN"
  "plain http|must be an https URL|CONTROL_URL=http://127.0.0.1:$TW_CONTROL_PORT GATEWAY_ID=gw GATEWAY_TOKEN=t"
  "plain http to a name|only for a loopback IP address|CONTROL_URL=http://localhost:$TW_CONTROL_PORT GATEWAY_ID=gw GATEWAY_TOKEN=t ALLOW_INSECURE_CONTROL=1"
  "user information|must be an https URL|CONTROL_URL=https://user@127.0.0.1 GATEWAY_ID=gw GATEWAY_TOKEN=t"
  "a missing CA file|CA_FILE does not name an existing file|CONTROL_URL=$control_url GATEWAY_ID=gw GATEWAY_TOKEN=t CA_FILE=Z:\\nonexistent\\ca.pem"
)
for case in "${refusals[@]}"; do
  IFS='|' read -r what message props <<<"$case"
  read -r -a args <<<"$props"
  msiexec refused /i "$(winpath "$msi")" "${args[@]}" && fail "$what: the install succeeded"
  grep -q "Tarnwick Gateway: .*$message" "$TW_STATE/refused.log" ||
    fail "$what: no line '$message' in the installer's log"
  expect_token_hidden "$TW_STATE/refused.log"
  expect_nothing_installed "$what"
  [ -e "$config_dir" ] && fail "$what: $config_dir was made"
done

# A folder that others may change is refused; Wine derives its permissions from the mode bits.
mkdir -m 0777 "$config_dir"
chmod 0777 "$config_dir"
msiexec refused /i "$(winpath "$msi")" "${good[@]}" && fail "a world-writable folder was accepted"
grep -q "Tarnwick Gateway: .*may change it" "$TW_STATE/refused.log" ||
  fail "no clear line for a world-writable configuration folder"
expect_nothing_installed "a world-writable configuration folder"
[ -e "$config_dir/gateway.json" ] && fail "a configuration was written into the open folder"
rmdir "$config_dir"

# --- a silent install ---------------------------------------------------------------------------
step "installing silently"
begin=$SECONDS
installed=1
msiexec install /i "$(winpath "$msi")" "${good[@]}" || fail "the install failed"
step "installed in $((SECONDS - begin)) s"
expect_token_hidden "$TW_STATE/install.log"
[ -f "$program_dir/tarnwick-gateway.exe" ] || fail "no $program_dir/tarnwick-gateway.exe"
[ "$(products)" = 1 ] || fail "the product is not registered once"

out=$(inspect service "$service") || fail "the service is not registered: $out"
[ "$(sed -n 's/^cmd=//p' <<<"$out")" = "$expected_cmd" ] ||
  fail "registered command line: $(sed -n 's/^cmd=//p' <<<"$out"), expected $expected_cmd"
grep -qx 'start=auto' <<<"$out" || fail "not started automatically: $out"
grep -qix 'account=LocalSystem' <<<"$out" || fail "not LocalSystem: $out"
# Wine's service manager accepts recovery settings but keeps none (error 124 when asked back).
if out=$(inspect failure "$service"); then
  [ "$out" = "reset=86400 actions=restart/5000,restart/5000,restart/60000" ] ||
    fail "recovery settings: $out"
elif [[ "$out" == *"error 124"* ]]; then
  step "recovery settings: this Wine cannot show them"
else
  fail "no recovery settings: $out"
fi

# Set: SYSTEM and Administrators only. Wine keeps no file permissions of its own (it derives
# them from the mode bits, owner the Wine user, Everyone reading), so here the check is that
# nobody else may change the folder or what it holds.
acl=$(inspect acl 'C:\ProgramData\Tarnwick') || fail "the folder's permissions: $acl"
if [ "$acl" != "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" ]; then
  python3 - "$acl" <<'PY' || fail "others may change the configuration folder: $acl"
import re, sys
sddl = sys.argv[1]
owner = re.match(r"O:([^D]*)D:", sddl).group(1)
change = 0x2 | 0x4 | 0x40 | 0x10000 | 0x40000 | 0x80000 | 0x10000000 | 0x40000000
for kind, rights, sid in re.findall(r"\((A|D);[^;]*;([^;]*);;;([^)]*)\)", sddl):
    if kind != "A" or sid in ("SY", "BA", owner):
        continue
    mask = int(rights, 16) if rights.startswith("0x") else 0x1F01FF
    if mask & change:
        sys.exit(1)
PY
  step "folder permissions as Wine shows them: $acl"
fi
python3 - "$config_dir/gateway.json" "$control_url" "$TW_GATEWAY_ID" "$TW_GATEWAY_TOKEN" \
  "$ca_file" <<'PY' || fail "the configuration file: $(cat "$config_dir/gateway.json")"
import json, sys
path, url, gid, token, ca = sys.argv[1:]
want = {"control_url": url, "gateway_id": gid, "gateway_token": token, "ca_file": ca}
sys.exit(json.load(open(path)) != want)
PY
config_sum=$(sha256sum <"$config_dir/gateway.json")

step "the installer started the service: waiting for its tunnel"
svcctl wait "$service" RUNNING 30 >/dev/null || fail "the service is not running"
tw_wait 60 tw_online || fail "the installed service's tunnel did not come up"
tw_wait 30 tw_http_ok "$TW_PUBLIC_HTTP" "$marker" || fail "no traffic through the relay to the target"

step "stopping it"
svcctl stop "$service" >/dev/null || fail "the stop was refused"
out=$(svcctl wait "$service" STOPPED 30) || fail "the service did not stop: $out"
[[ "$out" == *"win32_exit=0 service_exit=0"* ]] || fail "the stop ended with $out"
tw_wait 30 tw_offline || fail "the tunnel stayed up after the stop"

# --- upgrade in place, without properties: the configuration stays ----------------------------
step "upgrading in place"
begin=$SECONDS
msiexec upgrade /i "$(winpath "$TW_STATE/upgrade.msi")" || fail "the upgrade failed"
step "upgraded in $((SECONDS - begin)) s"
[ "$(products)" = 1 ] || fail "after the upgrade, $(products) products are registered"
[ "$(sha256sum <"$config_dir/gateway.json")" = "$config_sum" ] || fail "the upgrade changed the configuration"
out=$(inspect service "$service") || fail "the upgrade left no service: $out"
[ "$(sed -n 's/^cmd=//p' <<<"$out")" = "$expected_cmd" ] || fail "after the upgrade: $out"
svcctl wait "$service" RUNNING 30 >/dev/null || fail "the upgraded service is not running"
tw_wait 60 tw_online || fail "the upgraded service's tunnel did not come up"

step "an older version is refused"
# (Windows logs the launch condition's message; Wine's installer logs only its failure.)
msiexec downgrade /i "$(winpath "$msi")" && fail "the older package installed over the newer"
[ "$(products)" = 1 ] || fail "the refused downgrade changed the registered products"
svcctl query "$service" | grep -q 'state=RUNNING' || fail "the refused downgrade stopped the service"

# --- uninstall: the configuration stays unless asked --------------------------------------------
step "uninstalling"
msiexec uninstall /x "$(winpath "$TW_STATE/upgrade.msi")" || fail "the uninstall failed"
tw_wait 30 tw_offline || fail "the tunnel stayed up after the uninstall"
expect_nothing_installed "after the uninstall"
# The configuration and the service's log, nothing else.
left=$(find "$config_dir" -mindepth 1 -printf '%f ' | tr ' ' '\n' | sort | tr '\n' ' ')
[ "$left" = "gateway.json gateway.log " ] || fail "after the uninstall, $config_dir holds: $left"
[ "$(sha256sum <"$config_dir/gateway.json")" = "$config_sum" ] || fail "the uninstall changed the configuration"

step "reinstalling with the kept configuration, then uninstalling with REMOVE_CONFIG=1"
msiexec reinstall /i "$(winpath "$msi")" || fail "the install over a kept configuration failed"
[ "$(sha256sum <"$config_dir/gateway.json")" = "$config_sum" ] || fail "the reinstall changed the configuration"
svcctl wait "$service" RUNNING 30 >/dev/null || fail "the reinstalled service is not running"
msiexec remove /x "$(winpath "$msi")" REMOVE_CONFIG=1 || fail "the uninstall with REMOVE_CONFIG=1 failed"
expect_nothing_installed "after the uninstall with REMOVE_CONFIG=1"
[ -e "$config_dir" ] && fail "REMOVE_CONFIG=1 left $config_dir: $(ls -A "$config_dir")"

# The installer takes a plain-http loopback URL with ALLOW_INSECURE_CONTROL=1 and registers
# TW_ALLOW_INSECURE_CONTROL=1 in the service's environment, which Windows adds to the service's
# own. Wine's service manager ignores that value: there the gateway refuses the URL at its
# start, the start fails, and the failed install must leave no service behind.
step "a plain-http loopback control URL with ALLOW_INSECURE_CONTROL=1"
if msiexec insecure /i "$(winpath "$msi")" CONTROL_URL="http://127.0.0.1:$TW_CONTROL_PORT" \
  GATEWAY_ID=gw GATEWAY_TOKEN=t ALLOW_INSECURE_CONTROL=1; then
  wine_run 60 reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" /v Environment |
    grep -q 'TW_ALLOW_INSECURE_CONTROL=1' || fail "the service's environment does not allow http"
  msiexec remove /x "$(winpath "$msi")" REMOVE_CONFIG=1 || fail "the last uninstall failed"
else
  grep -q "Tarnwick Gateway: writing a new configuration" "$TW_STATE/insecure.log" ||
    fail "the plain-http loopback URL was refused"
  step "the service could not start under Wine; checking that the failed install left nothing"
  [ -e "$config_dir" ] && fail "the failed first install left $config_dir"
fi
expect_nothing_installed "at the end"
installed=
step "PASS"
