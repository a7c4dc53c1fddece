#!/usr/bin/env bash
# Every write command of every kind of change the store makes, refused by the bank token
# or met by the token leaving the simulated USB bus: what the processes show afterwards
# is what the token holds (store_faults.py).
exec bash "${TALMOR_SOURCE:?}/tests/support/bank_store_table.sh" store_faults.py
