#!/usr/bin/env bash
# Builds (release) and runs the reliability drill against the built gateway program:
#   scripts/drill.sh [--short] [--only NAME] [--push-mib N]
# Prints the drill's table; the exit status is the drill's (1 when a bound is broken).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
bash scripts/build.sh release gateway_drill tarnwick-gateway >&2
exec build/bench/gateway_drill --gateway build/gateway/tarnwick-gateway "$@"
