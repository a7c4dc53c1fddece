#!/usr/bin/env bash
# Runs a benchmark program against the simulator's card in a pcscd reader:
#   bench/run_bench.sh BUILD_DIR PROGRAM [benchmark options]
# PROGRAM is bench_card or bench_crypto. BUILD_DIR is a build configured as
# scripts/test.sh configures it (the module reads the settings file of the build). A
# pcscd of its own is started when none of the tests' is running.
set -euo pipefail
TALMOR_BUILD=$(cd "${1:?the build directory}" && pwd)
program=${2:?the benchmark program}
shift 2
TALMOR_SOURCE=$(cd "$(dirname "$0")/.." && pwd)
export TALMOR_BUILD TALMOR_SOURCE
source "$TALMOR_SOURCE/tests/support/sim_reader.sh"
sim_reader_setup
sim_start "$SIM_WORK/card.state"
TALMOR_MODULE=${TALMOR_MODULE:-$TALMOR_BUILD/module/LIB_TALMORP11.so} SIM_LOG="$SIM_WORK/sim.log" SIM_PID="$SIM_PID" \
  "$TALMOR_BUILD/bench/$program" "$@"
