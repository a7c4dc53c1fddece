# Sourced by the service scripts (pcscd.sh, xvfb.sh, usbsim.sh).
#
#   process_alive PID   the process runs; one that has ended but that its parent has not
#                       collected yet (a zombie: ctest, as the first process of a PID
#                       namespace, collects nobody's children but its own) counts as ended
#   stop_process PID    asks it to end, and kills it when it has not ended after 5 s
#   pcscd_in_this_namespace
#                       a pcscd runs in this mount namespace, holding its PC/SC socket (one
#                       of a test in namespaces of its own, tests/support/own_pcscd.sh, has
#                       a socket of its own and is not in the way)

process_alive() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_process() {
  local pid=$1 _
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do process_alive "$pid" || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

pcscd_in_this_namespace() {
  local mine pid
  mine=$(readlink /proc/self/ns/mnt)
  # pgrep runs without the sanitizer runtime that a script may preload for its clients.
  for pid in $(LD_PRELOAD= pgrep -x pcscd); do
    process_alive "$pid" || continue
    [ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" = "$mine" ] && return 0
  done
  return 1
}
