#!/usr/bin/env bash
# Every write command of every kind of change the store makes, refused by the simulator's
# card or met by the card being pulled out, with the card in a real pcscd: what the
# processes show afterwards is what the card holds (store_faults.py).
exec bash "${TALMOR_SOURCE:?}/tests/support/card_store_table.sh" store_faults.py
