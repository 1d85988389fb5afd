#!/usr/bin/env bash
# The Debian packages of the release build: made with CPack, checked with lintian, installed
# with apt (which must find every dependency through the computed Depends), each program's
# help run from /usr/bin, the installed units verified, nothing enabled or started, then purged,
# leaving the machine as it was (packages, users, files).
#
#   tests/packages/deb_test.sh [BUILD_DIR]     (default: build/ of this checkout, built already)
#
# Installing needs root: run as root, or with sudo available; otherwise the test is skipped.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
packages=(tarnwick-gateway tarnwick-relay tarnwick-control)
users=(tarnwick-relay tarnwick-control)

skip() {
  echo "deb_test: SKIP: $*"
  exit 0
}
fail() {
  echo "deb_test: FAIL: $*" >&2
  exit 1
}
step() { echo "deb_test: $*"; }

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || skip "installing packages needs root, and sudo is missing"
  sudo=sudo
fi
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
    skip "$p is already on this machine, and the test would replace it"
  fi
done
[ -f "$build/CPackConfig.cmake" ] || fail "$build is not a configured build (scripts/build.sh release)"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-deb.XXXXXX")
# apt reads local packages as its own unprivileged user.
chmod 755 "$work"
installed_before=$(dpkg-query -W -f='${Package}\n' | sort)
users_before=()
for u in "${users[@]}"; do getent passwd "$u" >/dev/null && users_before+=("$u"); done

as_root() { $sudo env DEBIAN_FRONTEND=noninteractive "$@"; }
unit_pids=()
placed=()
cleanup() {
  set +e
  for pid in "${unit_pids[@]}"; do
    as_root kill -KILL "$pid"
    wait "$pid"
  done 2>/dev/null
  ((${#placed[@]} == 0)) || as_root rm -f "${placed[@]}"
  as_root apt-get purge -y -q "${packages[@]}" >"$work/purge.log" 2>&1
  # What apt brought in for them goes too; nothing that was there before.
  mapfile -t extra < <(comm -13 <(echo "$installed_before") \
                                <(dpkg-query -W -f='${Package}\n' | sort))
  ((${#extra[@]} == 0)) || as_root apt-get purge -y -q "${extra[@]}" >>"$work/purge.log" 2>&1
  for u in "${users[@]}"; do
    [[ " ${users_before[*]} " == *" $u "* ]] && continue
    getent passwd "$u" >/dev/null && as_root userdel "$u"
    getent group "$u" >/dev/null && as_root groupdel "$u"
  done
  rm -rf "$work"
}
trap cleanup EXIT

step "building the packages"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=()
for p in "${packages[@]}"; do
  f=$(find "$work/out" -maxdepth 1 -name "${p}_*.deb" | head -n1)
  [ -n "$f" ] || fail "no package $p in $(ls "$work/out")"
  cp "$f" "$work/"
  debs+=("$work/$(basename "$f")")
done
chmod 644 "${debs[@]}"

step "checking them with lintian"
if command -v lintian >/dev/null; then
  # Every remaining tag is overridden in the package, with the reason beside it.
  lintian --fail-on error,warning "${debs[@]}" ||
    fail "lintian found problems"
else
  echo "deb_test: lintian is missing (scripts/setup.sh installs it); not checked"
fi

for deb in "${debs[@]}"; do
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ "$depends" == *libc6* && "$depends" == *libssl3* ]] ||
    fail "$(basename "$deb") does not depend on the libraries it loads: '$depends'"
done

step "installing them with apt"
as_root apt-get install -y -q --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 ||
  { tail -n 30 "$work/install.log" >&2; fail "apt-get install"; }

step "running each program's help from /usr/bin"
# The gateway's flag parser prints its usage to standard error; the others to standard output.
out=$(/usr/bin/tarnwick-gateway -h 2>&1) || fail "tarnwick-gateway -h exited $?"
[[ "$out" == *-config* && "$out" == *-log* ]] || fail "tarnwick-gateway -h printed: $out"
out=$(/usr/bin/tarnwick-relay --help) || fail "tarnwick-relay --help exited $?"
[[ "$out" == "usage: tarnwick-relay"* ]] || fail "tarnwick-relay --help printed: $out"
out=$(/usr/bin/tarnwick-control --help) || fail "tarnwick-control --help exited $?"
[[ "$out" == "usage: tarnwick-control"* ]] || fail "tarnwick-control --help printed: $out"

step "checking the installed units and files"
for p in "${packages[@]}"; do
  unit=/usr/lib/systemd/system/$p.service
  [ -f "$unit" ] || fail "$unit is missing"
  grep -qx "ExecStart=/usr/bin/$p .*" "$unit" || fail "$unit does not start /usr/bin/$p"
  grep -q '^ConditionPathExists=/etc/tarnwick/' "$unit" || fail "$unit starts without a configuration"
  if command -v systemd-analyze >/dev/null; then
    out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
    [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
  fi
  # Installed is not enabled, let alone started.
  ls /etc/systemd/system/*.wants/"$p.service" >/dev/null 2>&1 && fail "$p.service was enabled"
  if [ -d /run/systemd/system ] && systemctl is-active --quiet "$p.service"; then
    fail "$p.service was started"
  fi
done
[ -e /etc/tarnwick/gateway.json ] && fail "a live gateway configuration was installed"
[ "$(stat -c '%U %a' /etc/tarnwick/gateway.json.example)" = "root 600" ] ||
  fail "gateway.json.example is not root's with mode 0600"
for u in "${users[@]}"; do
  getent passwd "$u" >/dev/null || fail "no system user $u"
  dir=/etc/tarnwick/${u#tarnwick-}
  [ "$(stat -c '%U %G %a' "$dir")" = "$u $u 700" ] || fail "$dir is not $u's alone: $(stat -c '%U %G %a' "$dir")"
done

# Without systemd to start them, the relay and the control plane run here as their units would:
# the unit's command line with its environment file, as the unit's user, reading the 0600
# files in the folder that only that user may enter.
TW_STATE=$work/system
mkdir -p "$TW_STATE"
# shellcheck source=scripts/lib/system.sh
. "$repo/scripts/lib/system.sh"
TW_GATEWAY_ID=gw-deb TW_GATEWAY_TOKEN=$(openssl rand -hex 24)
TW_RELAY_PORT=$(tw_free_port) TW_ADMIN_PORT=$(tw_free_port) TW_CONTROL_PORT=$(tw_free_port)
TW_ROUTES="1 tcp 127.0.0.1:$(tw_free_port) $(tw_free_port)"
tw_make_pki
tw_write_deployment
run_as_unit() {
  local pkg=$1 user=$1 dir=/etc/tarnwick/${1#tarnwick-} line key value
  line=$(sed -n 's/^ExecStart=//p' "/usr/lib/systemd/system/$pkg.service")
  # systemd's rules for these simple lines: ${VAR} is one word, $VAR splits on spaces.
  while IFS='=' read -r key value; do
    [[ "$key" =~ ^[A-Z_]+$ ]] && printf -v "$key" '%s' "$value"
  done < <(as_root cat "$dir/${1#tarnwick-}.env" 2>/dev/null)
  eval "set -- $line"
  $sudo setpriv --reuid="$user" --regid="$user" --clear-groups --no-new-privs "$@" \
    >"$work/$pkg.out" 2>&1 &
  unit_pids+=($!)
}
place() {  # place USER DEST SOURCE: a file only USER may read
  as_root install -o "$1" -g "$1" -m 0600 "$3" "$2"
  placed+=("$2")
}
place tarnwick-relay /etc/tarnwick/relay/deployment.json "$TW_STATE/deployment.json"
place tarnwick-relay /etc/tarnwick/relay/relay.pem "$TW_STATE/pki/server.pem"
place tarnwick-relay /etc/tarnwick/relay/relay.key "$TW_STATE/pki/server.key"
printf 'TW_RELAY_NODE=relay-1\nTW_RELAY_OPTIONS=--admin 127.0.0.1:%s\n' "$TW_ADMIN_PORT" >"$work/relay.env"
place tarnwick-relay /etc/tarnwick/relay/relay.env "$work/relay.env"
place tarnwick-control /etc/tarnwick/control/deployment.json "$TW_STATE/deployment.json"
place tarnwick-control /etc/tarnwick/control/control.pem "$TW_STATE/pki/server.pem"
place tarnwick-control /etc/tarnwick/control/control.key "$TW_STATE/pki/server.key"
printf 'TW_CONTROL_OPTIONS=--listen 127.0.0.1:%s\n' "$TW_CONTROL_PORT" >"$work/control.env"
place tarnwick-control /etc/tarnwick/control/control.env "$work/control.env"
if as_root setpriv --reuid=nobody --regid=nogroup --clear-groups cat /etc/tarnwick/relay/relay.key \
  >/dev/null 2>&1; then
  fail "another user can read the relay's key"
fi

step "running the relay and the control plane as their units would"
run_as_unit tarnwick-relay
run_as_unit tarnwick-control
tw_wait 20 tw_metrics || fail "the relay did not come up as its unit: $(cat "$work/tarnwick-relay.out")"
tw_wait 20 tw_tcp_open 127.0.0.1 "$TW_CONTROL_PORT" ||
  fail "the control plane did not come up as its unit: $(cat "$work/tarnwick-control.out")"
while ((${#unit_pids[@]})); do
  pid=${unit_pids[0]}
  as_root kill -TERM "$pid"
  rc=0
  wait "$pid" || rc=$?
  unit_pids=("${unit_pids[@]:1}")
  ((rc == 0)) || fail "a program ended with status $rc after SIGTERM"
done
# What an administrator wrote stays on purge; this test wrote it, so it takes it back.
as_root rm -f "${placed[@]}"
placed=()

step "purging them"
as_root apt-get purge -y -q "${packages[@]}" >"$work/purge.log" 2>&1 ||
  { tail -n 30 "$work/purge.log" >&2; fail "apt-get purge"; }
for p in "${packages[@]}"; do
  [ -e "/usr/bin/$p" ] && fail "/usr/bin/$p is still there"
  [ -e "/usr/lib/systemd/system/$p.service" ] && fail "$p.service is still there"
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed' && fail "$p is not purged"
done
[ -e /etc/tarnwick ] && fail "/etc/tarnwick is still there: $(ls -R /etc/tarnwick)"
dpkg-statoverride --list | grep -q /etc/tarnwick && fail "a stat override is left"
step "PASS"
