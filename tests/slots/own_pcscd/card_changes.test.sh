#!/usr/bin/env bash
# Cards swapped and bounced under running applications, pcscd restarted and killed under
# them, and a pcscd that never answers (card_changes.py). It restarts its pcscd, so it
# runs one of its own, on its own reader port, while no other test uses pcscd.
source "${TALMOR_SOURCE:?}/tests/support/sim_reader.sh"
PCSCD_DIR="" sim_reader_setup
python_clients "${TALMOR_MODULE:?}"
export WORK=$SIM_WORK PCSCD_OWN=$sim_own_pcscd VPCD_PORT=$SIM_PORT
export PYTHONPATH="$PYTHONPATH:$TALMOR_SOURCE/tests/slots/own_pcscd"
/usr/bin/python3 "$TALMOR_SOURCE/tests/slots/own_pcscd/card_changes.py" ||
  fail "the module did not follow the card changes (simulator logs in $SIM_WORK)"
