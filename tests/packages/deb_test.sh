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
cleanup() {
  set +e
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
