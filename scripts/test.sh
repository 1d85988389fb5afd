#!/usr/bin/env bash
# The whole test run: packages, the normal build and its tests, the Windows cross build and
# its tests under Wine, the short reliability drills, the sanitizer builds and their tests, and
# a short run of every fuzz target. Each stage prints its own summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --browser
bash scripts/fetch-test-data.sh

stages=${TW_TEST_STAGES:-"release packages windows drill asan tsan fuzz"}
jobs=$(nproc)

for stage in $stages; do
  echo "== $stage"
  case "$stage" in
    release|asan|tsan)
      bash scripts/build.sh "$stage" >/dev/null
      dir=build; [ "$stage" = release ] || dir="build-$stage"
      if [ "$stage" = tsan ]; then export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"; fi
      if [ "$stage" = asan ]; then export ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1"; fi
      ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
      ;;
    packages)
      # The Debian packages of the release programs: built, checked, installed and purged.
      bash scripts/build.sh release tarnwick-gateway tarnwick-relay tarnwick-control >/dev/null
      bash tests/packages/deb_test.sh build
      ;;
    windows)
      # The static .exe and the platform-touching unit tests, cross-built and run under Wine.
      bash scripts/windows/test.sh
      ;;
    drill)
      # The short reliability drills: the real gateway process under a hostile relay and
      # control plane, then the relay and control plane programs under a stranger's attacks.
      bash scripts/drill.sh --short
      bash scripts/companion-drill.sh --short
      ;;
    fuzz)
      bash scripts/build.sh fuzz >/dev/null
      bash scripts/fuzz.sh "${TW_FUZZ_SECONDS:-20}"
      ;;
  esac
done
