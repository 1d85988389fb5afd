#!/usr/bin/env bash
# Builds (release) and runs the companions' drill against the built relay and control plane:
#   scripts/companion-drill.sh [--short] [--only NAME] [--relay PATH] [--control PATH]
# Prints the drill's table; the exit status is the drill's (1 when a bound is broken).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
bash scripts/build.sh release companion_drill tarnwick-relay tarnwick-control >&2
exec build/bench/companion_drill "$@"
