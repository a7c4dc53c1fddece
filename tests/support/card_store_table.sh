#!/usr/bin/env bash
# Runs one of the store's tables (tests/api/store_faults.py, killed_writers.py; the first
# argument names it) against the simulator's card in a real pcscd, formatted with the test
# PINs, with the faults, the state file and the log the tables use (store_changes.py).
source "${TALMOR_SOURCE:?}/tests/support/sim_reader.sh"
table=${1:?the table}
sim_reader_setup
python_clients "${TALMOR_MODULE:?}"
export SIM_FAULTS="$SIM_WORK/faults" SIM_STATE="$SIM_WORK/card.state"
SIM_OPTIONS="--faults $SIM_FAULTS" sim_start "$SIM_STATE"
export SIM_PID TOKEN_FAMILY=card TOKEN_LOG="$SIM_WORK/sim.log" KEY_DIR="$SIM_WORK/keys"
run_client "a key and its certificate from OpenSSL" \
  /usr/bin/python3 -c 'import os, token_objects as o; o.make_key_files(os.environ["KEY_DIR"])'
run_client "formatting through E_FormatToken" \
  /usr/bin/python3 -c 'import p11client as c; c.format_card(c.library())'
/usr/bin/python3 "$TALMOR_SOURCE/tests/api/$table" || fail "a process showed what the card does not hold"
