#!/usr/bin/env bash
# usbsim.sh start DIR | stop DIR
# Runs the simulated USB bus (tokensim-usb) of the build tree whose usbsim directory DIR
# is: the test build of the module reaches it on the socket that the build names, and
# tests plug their tokens into it with "tokensim-usb ctl". One bus serves every test that
# needs it.
set -euo pipefail
source "$(dirname "$0")/service-process.sh"
action=$1 dir=$2
program="$(dirname "$dir")/tools/tokensim/tokensim-usb"
pidfile="$dir/usbsim.pid"

# The recorded process, if it still is the bus (a pid from an earlier run may be reused).
running() {
  [ -f "$pidfile" ] || return 1
  local pid; pid=$(cat "$pidfile")
  process_alive "$pid" && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$(basename "$program" | cut -c1-15)" ]
}

case "$action" in
  start)
    mkdir -p "$dir" && chmod 0700 "$dir"
    running && exit 0
    # Its output goes to files: a test runner waits for every holder of its own to end.
    "$program" --log "$dir/usbsim.log" >"$dir/usbsim.out" 2>&1 </dev/null &
    echo $! > "$pidfile"
    for _ in $(seq 100); do
      "$program" ctl ping 2>/dev/null && exit 0
      running || break
      sleep 0.1
    done
    echo "the simulated USB bus did not come up; its log:" >&2
    cat "$dir/usbsim.log" >&2 || true
    exit 1
    ;;
  stop)
    if running; then stop_process "$(cat "$pidfile")"; fi
    rm -f "$pidfile"
    ;;
esac
