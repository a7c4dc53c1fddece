#!/usr/bin/env bash
# Runs a benchmark program against a simulated token:
#   bench/run_bench.sh BUILD_DIR PROGRAM [benchmark options]
# PROGRAM is bench_card, bench_crypto or bench_idle (the simulator's card in a pcscd reader,
# the second reader empty; a pcscd of its own is started when none of the tests' is running;
# bench_idle first measures its cases without pcscd where none runs yet) or bench_bank (the bank token on
# the build's simulated USB bus, which is started when it does not run yet; the token is
# plugged in at a location of its own and taken out at the end). BUILD_DIR is a build
# configured as scripts/test.sh configures it (the module reads the settings file of the
# build).
set -euo pipefail
TALMOR_BUILD=$(cd "${1:?the build directory}" && pwd)
program=${2:?the benchmark program}
shift 2
TALMOR_SOURCE=$(cd "$(dirname "$0")/.." && pwd)
export TALMOR_BUILD TALMOR_SOURCE

if [ "$program" = bench_bank ]; then
  bus=$TALMOR_BUILD/tools/tokensim/tokensim-usb
  bus_dir=$TALMOR_BUILD/usbsim
  location=01400000 serial=5810BE0C00000001
  own_bus=""
  bank_cleanup() {
    "$bus" ctl remove "$location" >/dev/null 2>&1 || true
    if [ -n "$own_bus" ]; then bash "$TALMOR_SOURCE/scripts/usbsim.sh" stop "$bus_dir"; fi
  }
  trap bank_cleanup EXIT
  if ! "$bus" ctl ping 2>/dev/null; then
    bash "$TALMOR_SOURCE/scripts/usbsim.sh" start "$bus_dir"
    own_bus=1
  fi
  "$bus" ctl remove "$location" 2>/dev/null || true
  "$bus" ctl plug 0713 "$location" --serial "$serial"
  TALMOR_MODULE=${TALMOR_MODULE:-$TALMOR_BUILD/tools/tokensim/LIB_TALMORP11_usbsim.so} USB_LOCATION=$location \
    SIM_LOG="$bus_dir/usbsim.log" "$TALMOR_BUILD/bench/$program" "$@"
  exit
fi

TALMOR_MODULE=${TALMOR_MODULE:-$TALMOR_BUILD/module/LIB_TALMORP11.so}
export TALMOR_MODULE
filter=()
if [ "$program" = bench_idle ]; then
  if ! pgrep -x pcscd >/dev/null && [ ! -e "${PCSCLITE_CSOCK_NAME:-/run/pcscd/pcscd.comm}" ]; then
    "$TALMOR_BUILD/bench/$program" --benchmark_filter=NoPcscd "$@"
  else
    echo "a pcscd runs: the idle cases without pcscd are left out" >&2
  fi
  filter=(--benchmark_filter=WithCard)
fi

source "$TALMOR_SOURCE/tests/support/sim_reader.sh"
sim_reader_setup
sim_start "$SIM_WORK/card.state"
SIM_LOG="$SIM_WORK/sim.log" SIM_PID="$SIM_PID" "$TALMOR_BUILD/bench/$program" "${filter[@]}" "$@"
