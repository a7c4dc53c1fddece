#!/usr/bin/env bash
# xvfb.sh start DIR | stop DIR
# Runs a virtual X server for the tests that open real windows. The server picks a free
# display number itself; DIR/display holds it (":N") for the tests, which read it through
# XVFB_DIR. Nothing else in the suite sees a display.
set -euo pipefail
source "$(dirname "$0")/service-process.sh"
action=$1 dir=$2
pidfile="$dir/xvfb.pid"

running() { [ -f "$pidfile" ] && process_alive "$(cat "$pidfile")"; }

case "$action" in
  start)
    mkdir -p "$dir"
    running && exit 0
    rm -f "$dir/display" "$dir/displayfd"
    command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }
    # -displayfd writes the display number once the server accepts connections.
    exec 7>"$dir/displayfd"
    Xvfb -displayfd 7 -screen 0 1280x1024x24 -nolisten tcp -noreset > "$dir/xvfb.log" 2>&1 &
    echo $! > "$pidfile"
    exec 7>&-
    for _ in $(seq 100); do
      if [ -s "$dir/displayfd" ] && grep -q '^[0-9]' "$dir/displayfd"; then
        echo ":$(head -1 "$dir/displayfd" | tr -dc 0-9)" > "$dir/display"
        exit 0
      fi
      running || break
      sleep 0.1
    done
    echo "Xvfb did not come up; its log:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
    ;;
  stop)
    if running; then stop_process "$(cat "$pidfile")"; fi
    rm -f "$pidfile" "$dir/display" "$dir/displayfd"
    ;;
esac
