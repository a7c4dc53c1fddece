#!/usr/bin/env bash
# xvfb.sh start DIR | stop DIR
# Runs the virtual X servers for the tests that open real windows. Each server picks a free
# display number itself:
#   DIR/display     (":N") a bare server, no window manager: windows are placed and
#                   focused only as the programs themselves ask
#   DIR/wm-display  (":M") a server with openbox managing it, for the tests of what a
#                   window manager does (placement, the active window, focus given back)
# The tests read them through XVFB_DIR. Nothing else in the suite sees a display.
set -euo pipefail
source "$(dirname "$0")/service-process.sh"
action=$1 dir=$2

running() { [ -f "$1" ] && process_alive "$(cat "$1")"; }

# start_server NAME: a server whose display goes to DIR/NAME, its pid to DIR/NAME.pid.
start_server() {
  local name=$1 pidfile="$dir/$1.pid" fd="$dir/$1.fd"
  running "$pidfile" && return 0
  rm -f "$dir/$name" "$fd"
  # -displayfd writes the display number once the server accepts connections.
  exec 7>"$fd"
  Xvfb -displayfd 7 -screen 0 1280x1024x24 -nolisten tcp -noreset > "$dir/$name.log" 2>&1 &
  echo $! > "$pidfile"
  exec 7>&-
  for _ in $(seq 100); do
    if [ -s "$fd" ] && grep -q '^[0-9]' "$fd"; then
      echo ":$(head -1 "$fd" | tr -dc 0-9)" > "$dir/$name"
      return 0
    fi
    running "$pidfile" || break
    sleep 0.1
  done
  echo "Xvfb did not come up; its log:" >&2
  cat "$dir/$name.log" >&2
  return 1
}

# The window manager is up once it has set _NET_SUPPORTING_WM_CHECK on the root window.
wm_ready() { DISPLAY=$1 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

start_wm() {
  local display pidfile="$dir/openbox.pid"
  running "$pidfile" && return 0
  display=$(cat "$dir/wm-display")
  # Its own empty configuration: the defaults, whatever the machine's user has set.
  mkdir -p "$dir/wm-home"
  HOME="$dir/wm-home" XDG_CONFIG_HOME="$dir/wm-home" DISPLAY=$display openbox --sm-disable \
    > "$dir/openbox.log" 2>&1 &
  echo $! > "$pidfile"
  for _ in $(seq 100); do
    wm_ready "$display" && return 0
    running "$pidfile" || break
    sleep 0.1
  done
  echo "openbox did not come up; its log:" >&2
  cat "$dir/openbox.log" >&2
  return 1
}

stop_pid() {
  if running "$1"; then stop_process "$(cat "$1")"; fi
  rm -f "$1"
}

case "$action" in
  start)
    mkdir -p "$dir"
    command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }
    command -v openbox >/dev/null || { echo "openbox is not installed" >&2; exit 1; }
    start_server display
    start_server wm-display
    start_wm
    ;;
  stop)
    stop_pid "$dir/openbox.pid"
    stop_pid "$dir/display.pid"
    stop_pid "$dir/wm-display.pid"
    rm -f "$dir/display" "$dir/wm-display" "$dir"/*.fd
    ;;
esac
