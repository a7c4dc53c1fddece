#!/usr/bin/env bash
# A process killed by the bank token at every write command of every kind of change, on
# the simulated USB bus: another process's changes afterwards lose nothing, and every
# process shows what the token holds (killed_writers.py).
exec bash "${TALMOR_SOURCE:?}/tests/support/bank_store_table.sh" killed_writers.py
