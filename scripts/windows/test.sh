#!/usr/bin/env bash
# The Windows part of the test run: cross-builds the gateway, its tests and its installer,
# starts a fresh Wine prefix, runs the unit tests under Wine, then the service test and the
# installer test.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/windows/build.sh >/dev/null
. scripts/windows/wine.sh
tw_wine_start
# Wine at times fails to start a process at all: the test exits at once and prints nothing (seen
# once in CI: 0.03 s, no output, and the same test passed 30 of 30 runs afterwards). A failed test
# runs once more; the Linux stages run every test exactly once, so a test that really fails now
# and then still shows there.
ctest --test-dir build-win --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2
# The service test expects the prefix above (its variables exported) and the built program
# under build-win/gateway/.
if [ -f tests/windows/service_test.sh ]; then
  bash tests/windows/service_test.sh "$PWD/build-win"
fi
# The installer in the same prefix: install, upgrade and uninstall of tarnwick-gateway.msi.
if [ -f tests/windows/msi_test.sh ]; then
  bash tests/windows/msi_test.sh "$PWD/build-win"
fi
