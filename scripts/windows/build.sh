#!/usr/bin/env bash
# Cross-builds the gateway for 64-bit Windows (a fully static tarnwick-gateway.exe), its
# installer (build-win/dist/windows/tarnwick-gateway.msi) and the unit tests that run under
# Wine, into build-win/. Installs the cross compiler and Wine when
# missing and builds OpenSSL for MinGW once (cached outside the clone).
#
#   scripts/windows/build.sh [ninja targets...]     (default: everything in build-win)
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/setup.sh --windows
openssl=$(bash scripts/windows/openssl.sh | tail -n1)

dir=build-win
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tarnwick-ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
# A cache from another OpenSSL build would point at libraries that are gone.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "OPENSSL_ROOT_DIR:PATH=$openssl" "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DOPENSSL_ROOT_DIR:PATH="$openssl" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
fi
ninja -C "$dir" "$@"
echo "$PWD/$dir/gateway/tarnwick-gateway.exe"
