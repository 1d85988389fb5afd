#!/usr/bin/env bash
# Builds static OpenSSL libraries for MinGW (x86_64) from Debian's own source package, since
# Debian ships none for that target. The result is cached outside the clone, keyed by version,
# and reused by every later build. Prints the install directory on its last line.
#
#   scripts/windows/openssl.sh            reuse a cached build or make one
#   TW_MINGW_CACHE=DIR                     cache root (default $HOME/.cache/tarnwick-mingw)
set -euo pipefail

cache=${TW_MINGW_CACHE:-$HOME/.cache/tarnwick-mingw}
mkdir -p "$cache"
# One build at a time: a second run waits for the first and then reuses its result.
exec 9>"$cache/.lock"
flock 9

# Any finished build will do: the libraries are linked statically into our own programs only.
for done_marker in $(ls -1d "$cache"/openssl-*/.complete 2>/dev/null | sort -V -r); do
  dirname "$done_marker"
  exit 0
done

work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A private apt configuration that holds only deb-src twins of the machine's own sources: the
# machine's apt setup stays untouched and no host name is ever written into the repository.
apt=$work/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts"
: >"$apt/sources.list"
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
  sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt/parts/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >>"$apt/sources.list"
done
shopt -u nullglob
aptopts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/parts"
         -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache"
         -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)")
apt-get "${aptopts[@]}" -qq update

# The newest version's files are sometimes missing from the index: fall back through the others.
mapfile -t versions < <(apt-cache "${aptopts[@]}" showsrc openssl |
                        awk '/^Package: /{p=$2} /^Version: /&&p=="openssl"{print $2}' | sort -V -r -u)
((${#versions[@]})) || { echo "openssl.sh: no openssl source package in the apt sources" >&2; exit 1; }
src=""
for v in "${versions[@]}"; do
  rm -rf "$work/src" && mkdir "$work/src"
  if (cd "$work/src" && apt-get "${aptopts[@]}" -qq source "openssl=$v" >"$work/source.log" 2>&1); then
    src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)
    [ -n "$src" ] && version=$v && break
  fi
  echo "openssl.sh: source of openssl $v not available, trying an older one" >&2
done
[ -n "$src" ] || { cat "$work/source.log" >&2; echo "openssl.sh: no openssl source downloaded" >&2; exit 1; }

prefix=$cache/openssl-$version
rm -rf "$prefix"
echo "openssl.sh: building OpenSSL $version for MinGW into $prefix" >&2
(
  cd "$src"
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix="$prefix" --libdir=lib
  make -j"$(nproc)" build_libs
  make install_dev
) >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
touch "$prefix/.complete"
echo "$prefix"
