#!/usr/bin/env bash
# A process killed by the simulator's card at every write command of every kind of change,
# with the card in a real pcscd: another process's changes afterwards lose nothing, and
# every process shows what the card holds (killed_writers.py).
exec bash "${TALMOR_SOURCE:?}/tests/support/card_store_table.sh" killed_writers.py
