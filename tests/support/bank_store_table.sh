#!/usr/bin/env bash
# Runs one of the store's tables (tests/api/store_faults.py, killed_writers.py; the first
# argument names it) against the bank token on the simulated USB bus, formatted through
# the vendor list, with the bus's control and log that the tables use (store_changes.py).
set -euo pipefail
location=01500000 serial=5810C0DE00000055
label="bank token" user_pin=12345678
source "$TALMOR_SOURCE/tests/support/usb_bus.sh"
# The module looks for no PC/SC service: the card tests' reader is not this test's.
export PCSCLITE_CSOCK_NAME="$work/no-pcscd/pcscd.comm"
python_clients "$module"

table=${1:?the table}
usb_plug 0713 "the bank token"
run_client "formatting through the vendor list" "$TALMOR_BUILD/tools/formattoken/talmor-format" \
  --module "$module" --label "$label" --so-pin 11223344 --user-pin "$user_pin" --serial "$serial"
export TOKEN_FAMILY=bank TOKEN_LOG="${USBSIM_DIR:?}/usbsim.log" USBSIM=$bus LOCATION=$location
export KEY_DIR="$work/keys"
run_client "a key and its certificate from OpenSSL" \
  /usr/bin/python3 -c 'import os, token_objects as o; o.make_key_files(os.environ["KEY_DIR"])'
/usr/bin/python3 "$TALMOR_SOURCE/tests/api/$table" || fail "a process showed what the token does not hold"
