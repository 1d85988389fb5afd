#!/usr/bin/env bash
# Stops what start.sh started: SIGTERM for an orderly stop, SIGKILL for what is left after 5 s.
state=$1
pids=$(cat "$state/pids" 2>/dev/null) || exit 0
kill -TERM $pids 2>/dev/null
for _ in $(seq 50); do
  alive=0
  for p in $pids; do kill -0 "$p" 2>/dev/null && alive=1; done
  [ "$alive" = 0 ] && exit 0
  sleep 0.1
done
kill -KILL $pids 2>/dev/null
exit 0
