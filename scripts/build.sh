#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh [release|asan|tsan|fuzz] [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) dir=build;      args=() ;;
  asan)    dir=build-asan; args=(-DTW_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)    dir=build-tsan; args=(-DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  fuzz)    dir=build-fuzz; args=(-DTW_FUZZ=ON -DTW_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tarnwick-ccache}
# Paths relative to the checkout, so that another clone of the same tree hits the cache.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
# A fuzz build needs only the fuzz targets and the libraries they link.
if [ "$kind" = fuzz ] && [ $# -eq 0 ]; then set -- fuzz_all; fi
ninja -C "$dir" "$@"
echo "$dir"
