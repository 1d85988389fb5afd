# Sourced: a fresh, private Wine prefix with one persistent wineserver for a whole test run.
#
#   . scripts/windows/wine.sh
#   tw_wine_start      # exports WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES; stops on shell exit
#   wine prog.exe ...  # each call reuses the running wineserver
#   tw_wine_stop       # also run by the EXIT trap that tw_wine_start sets
#
# Every Wine call here takes standard input from /dev/null and writes to files, never to a
# pipe: services.exe inherits the descriptors and would hold a pipe open for good.

tw_wine_start() {
  TW_WINE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-wine.XXXXXX")
  export TW_WINE_DIR
  export WINEPREFIX=$TW_WINE_DIR/prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
  unset DISPLAY                              # no X server: nothing may try to open a window
  trap tw_wine_stop EXIT
  local log=$TW_WINE_DIR/start.log
  # A persistent wineserver keeps each later call cheap (~3 s otherwise) and keeps a running
  # service alive between calls.
  if ! { wine wineboot -i && wineserver -w && wineserver -p && wine cmd /c exit; } \
      </dev/null >"$log" 2>&1; then
    echo "wine.sh: the Wine prefix did not start:" >&2
    tail -n 20 "$log" >&2
    return 1
  fi
}

tw_wine_stop() {
  [ -n "${TW_WINE_DIR:-}" ] || return 0
  wineserver -k </dev/null >>"$TW_WINE_DIR/stop.log" 2>&1 || true
  wineserver -w </dev/null >>"$TW_WINE_DIR/stop.log" 2>&1 || true
  rm -rf "$TW_WINE_DIR"
  unset TW_WINE_DIR
}
