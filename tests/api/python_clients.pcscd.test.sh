#!/usr/bin/env bash
# PyKCS11 and ctypes clients of the module, with the simulator's card in a real pcscd:
# the vendor list and its entries, sessions, logins, PINs, attributes and searches, slot
# events and two processes. Each client formats the card before it starts.
source "${TALMOR_SOURCE:?}/tests/support/sim_reader.sh"
python_clients "${TALMOR_MODULE:?}"

sim_reader_setup
sim_start "$SIM_WORK/card.state"
export SIM_PID SIM_LOG="$SIM_WORK/sim.log"
status=0
for client in aux_entries session_rules slot_events object_changes lifecycle mechanisms; do
  echo "== $client"
  /usr/bin/python3 "$TALMOR_SOURCE/tests/api/$client.py" || status=1
done
[ "$status" -eq 0 ] || fail "a client failed"
echo "python clients: ok"
