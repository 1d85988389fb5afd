#!/usr/bin/env bash
# Installs what is missing, builds, and runs tarnwick-gateway with the given arguments.
# Settings come from the environment (TW_CONTROL_URL, TW_GATEWAY_ID, TW_GATEWAY_TOKEN, ...)
# or from a configuration file given with -config; see the README.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
bash scripts/build.sh release tarnwick-gateway >/dev/null
exec build/gateway/tarnwick-gateway "$@"
