#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shopt -s nullglob
ran=0
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  seeds=fuzz/corpus/${name#fuzz_}
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzzing $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "$corpus" 2> "$corpus/log" \
    || { tail -50 "$corpus/log"; exit 1; }
  grep -E '^Done' "$corpus/log" || true
  rm -rf "$corpus"
  ran=$((ran + 1))
done
echo "$ran fuzz targets ran"
