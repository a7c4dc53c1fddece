#!/usr/bin/env bash
# PyKCS11 clients of the module that are killed in the middle of their calls or make very
# long ones, with the simulator's card in a real pcscd. The card is slow to write, so that
# a kill lands inside a write. The card is formatted with the test PINs first.
source "${TALMOR_SOURCE:?}/tests/support/sim_reader.sh"
python_clients "${TALMOR_MODULE:?}"

sim_reader_setup
SIM_OPTIONS="--slow D6:100" sim_start "$SIM_WORK/card.state"
export SIM_PID SIM_LOG="$SIM_WORK/sim.log"
run_client "formatting through E_FormatToken" \
  /usr/bin/python3 -c 'import p11client as c; c.format_card(c.library())'
/usr/bin/python3 "$TALMOR_SOURCE/tests/api/process_faults.py" || fail "a client failed"
echo "python process faults: ok"
