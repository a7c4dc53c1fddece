#!/usr/bin/env bash
# Every write command of every kind of change the store makes, refused by the simulator's
# card or met by the card being pulled out, with the card in a real pcscd: what the
# processes show afterwards is what the card holds (store_faults.py).
source "${TALMOR_SOURCE:?}/tests/support/sim_reader.sh"
python_clients "${TALMOR_MODULE:?}"

sim_reader_setup
export SIM_FAULTS="$SIM_WORK/faults"
SIM_OPTIONS="--faults $SIM_FAULTS" sim_start "$SIM_WORK/card.state"
export SIM_PID TOKEN_FAMILY=card TOKEN_LOG="$SIM_WORK/sim.log" KEY_DIR="$SIM_WORK/keys"
run_client "a key and its certificate from OpenSSL" \
  /usr/bin/python3 -c 'import os, token_objects as o; o.make_key_files(os.environ["KEY_DIR"])'
run_client "formatting through E_FormatToken" \
  /usr/bin/python3 -c 'import p11client as c; c.format_card(c.library())'
/usr/bin/python3 "$TALMOR_SOURCE/tests/api/store_faults.py" || fail "a process showed what the card does not hold"
