#!/usr/bin/env bash
# Builds tarnwick-gateway.msi with wixl, then sets with msibuild what wixl cannot express: the
# properties passed on to the elevated part of the install, the hidden target of the action
# that writes the token, a rollback action, and an upgrade range that includes the same version.
#
#   dist/windows/make-msi.sh OUT.msi VERSION GATEWAY_EXE SETUP_ACTIONS_DLL
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make-msi.sh OUT.msi VERSION GATEWAY_EXE SETUP_ACTIONS_DLL}
version=$2 exe=$3 dll=$4

out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# This wixl takes source files only by names relative to the current folder.
cp "$exe" "$work/tarnwick-gateway.exe"
cp "$dll" "$work/tarnwick-setup-actions.dll"
tmp=$work/package.msi
# wixl prints GLib warnings for attributes it does not know; there must be none.
(cd "$work" && wixl -a x64 -D Version="$version" -D GatewayExe=tarnwick-gateway.exe \
  -D SetupActions=tarnwick-setup-actions.dll -o "$tmp" "$here/tarnwick-gateway.wxs") \
  2>"$work/wixl.log" || { cat "$work/wixl.log" >&2; exit 1; }
if [ -s "$work/wixl.log" ]; then cat "$work/wixl.log" >&2; exit 1; fi

action_type() {
  msiinfo export "$tmp" CustomAction | tr -d '\r' | awk -F'\t' -v a="$1" '$1 == a {print $2}'
}
type=$(action_type WriteConfig)
undo_type=$(action_type UndoWriteConfig)
upgrade_code=$(msiinfo export "$tmp" Property | tr -d '\r' | awk -F'\t' '$1 == "UpgradeCode" {print $2}')
if [ -z "$type" ] || [ -z "$undo_type" ] || [ -z "$upgrade_code" ]; then
  echo "make-msi.sh: unexpected wixl output" >&2
  exit 1
fi
# - Public properties reach the elevated part of an install only when listed as secure.
# - msidbCustomActionTypeHideTarget (0x2000): the installer logs neither the target nor the data
#   of the action that writes the token.
# - This wixl drops Execute="rollback": msidbCustomActionTypeRollback (0x100, with the in-script
#   bit) makes UndoWriteConfig run only when the install fails.
# - This wixl drops IncludeMaximum: the same version built anew (another product code) must be
#   replaced too, not installed beside it (0x100 minimum and 0x200 maximum inclusive).
secure="OLDERFOUND;NEWERFOUND;CONTROL_URL;GATEWAY_ID;GATEWAY_TOKEN;CA_FILE;ALLOW_INSECURE_CONTROL;REMOVE_CONFIG"
msibuild "$tmp" \
  -q "UPDATE \`Property\` SET \`Value\` = '$secure' WHERE \`Property\` = 'SecureCustomProperties'" \
  -q "UPDATE \`CustomAction\` SET \`Type\` = $((type | 0x2000)) WHERE \`Action\` = 'WriteConfig'" \
  -q "UPDATE \`CustomAction\` SET \`Type\` = $((undo_type | 0x100)) WHERE \`Action\` = 'UndoWriteConfig'" \
  -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'OLDERFOUND'" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`)
      VALUES ('$upgrade_code', '0.0.0', '$version', $((0x100 | 0x200)), 'OLDERFOUND')"
mv "$tmp" "$out"
