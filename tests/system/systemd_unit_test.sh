#!/usr/bin/env bash
# The systemd unit parses, with every option known to this systemd: a copy that starts the
# built gateway must verify without a single complaint.
set -euo pipefail
unit=$1 binary=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#/usr/local/bin/tarnwick-gateway#$binary#" "$unit" >"$dir/tarnwick-gateway.service"
out=$(systemd-analyze verify "$dir/tarnwick-gateway.service" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
grep -q '^Type=notify$' "$unit"
