# Sourced by the *.pcscd.test.sh scripts that need the token simulator's card in the
# virtual reader of a real pcscd.
#
#   sim_reader_setup          a pcscd with the vpcd reader: the CTest fixture's (PCSCD_DIR)
#                             or, run by hand, one of its own on a free port, under a lock
#   sim_start STATE [SERIAL]  starts the simulator with that state file (and the options
#                             in SIM_OPTIONS, e.g. "--slow D6:150")
#   sim_remove / sim_insert   takes the card out of the reader and puts it back
#   sim_stop                  ends the simulator (its state file stays)
# and run_client / client (client_run.sh), whose failures also show the simulator's log.
#
# Needs TALMOR_BUILD and TALMOR_SOURCE; sets SIM_WORK (a temporary directory removed at
# exit), SIM_PORT and SIM_PID. fail() prints the simulator's log tail and ends the script.
set -euo pipefail
: "${TALMOR_BUILD:?TALMOR_BUILD names the build directory}"
: "${TALMOR_SOURCE:?TALMOR_SOURCE names the source directory}"
SIM_WORK=$(mktemp -d /tmp/talmor-sim-XXXXXX)
CLIENT_WORK=$SIM_WORK
source "$TALMOR_SOURCE/tests/support/client_run.sh"
source "$TALMOR_SOURCE/scripts/service-process.sh"
SIM_PID=""
SIM_PORT=""
sim_own_pcscd=""

sim_cleanup() {
  sim_stop
  if [ -n "$sim_own_pcscd" ]; then bash "$TALMOR_SOURCE/scripts/pcscd.sh" stop "$sim_own_pcscd" || true; fi
  rm -rf "$SIM_WORK"
}
trap sim_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failed_client_output
  if [ -f "$SIM_WORK/sim.log" ]; then
    echo "--- simulator log" >&2
    tail -40 "$SIM_WORK/sim.log" >&2
  fi
  exit 1
}

sim_reader_setup() {
  local dir=${PCSCD_DIR:-}
  if [ -z "$dir" ] || ! { [ -f "$dir/pcscd.pid" ] && kill -0 "$(cat "$dir/pcscd.pid")" 2>/dev/null; }; then
    exec 9>"${TALMOR_PCSCD_LOCK:-/tmp/talmor-pcscd.lock}"
    flock -w 120 9 || fail "the pcscd lock stayed taken"
    if pcscd_in_this_namespace; then
      echo "SKIPPED: a pcscd that this script did not start is running" >&2
      exit 77
    fi
    local port="" candidate
    for candidate in $(shuf -i 36100-36900 -n 20); do
      if ! ss -Htln "sport = :$candidate" | grep -q . && ! ss -Htln "sport = :$((candidate + 1))" | grep -q .; then
        port=$candidate
        break
      fi
    done
    [ -n "$port" ] || fail "no free port for the virtual reader"
    sim_own_pcscd="$SIM_WORK/pcscd"
    VPCD_PORT=$port bash "$TALMOR_SOURCE/scripts/pcscd.sh" start "$sim_own_pcscd" || fail "pcscd did not start"
    dir=$sim_own_pcscd
  fi
  SIM_PORT=$(( $(awk '/^CHANNELID/ {print $2}' "$dir"/reader.conf.d/*) ))
}

sim_card_present() { opensc-tool -r 0 -a 2>/dev/null | grep -qi '^3b:'; }

sim_wait() {  # sim_wait present|absent
  local _
  for _ in $(seq 200); do
    if [ "$1" = present ] && sim_card_present; then return 0; fi
    if [ "$1" = absent ] && ! sim_card_present; then return 0; fi
    sleep 0.1
  done
  return 1
}

sim_start() {
  local state=$1 serial=${2:-5815C0DE00000042}
  # Only once pcscd shows the reader empty: the card that shows up next is then this
  # simulator's, powered up as a new card, even after a simulator that was killed with
  # its card in.
  sim_wait absent || fail "the reader still holds an earlier simulator's card"
  "$TALMOR_BUILD/tools/tokensim/tokensim" --port "$SIM_PORT" --settings "$TALMOR_BUILD/etc/talmor.conf" \
    --state "$state" --log "$SIM_WORK/sim.log" --serial "$serial" ${SIM_OPTIONS:-} &
  SIM_PID=$!
  sim_wait present || fail "the simulator's card did not show up in the reader"
}

sim_remove() { kill -USR1 "$SIM_PID"; sim_wait absent || fail "the card was not removed"; }
sim_insert() { kill -USR2 "$SIM_PID"; sim_wait present || fail "the card did not come back"; }

sim_stop() {
  if [ -n "$SIM_PID" ]; then
    # Out of the reader first: pcscd then sees the card go, and the next simulator's card
    # is powered up as a new one instead of being taken for the card that was there.
    kill -USR1 "$SIM_PID" 2>/dev/null && sim_wait absent || true
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=""
  fi
}
