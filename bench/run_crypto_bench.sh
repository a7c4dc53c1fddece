#!/usr/bin/env bash
# Runs the cryptographic benchmarks against the simulator's card in a pcscd reader:
#   bench/run_crypto_bench.sh BUILD_DIR [benchmark options]
set -euo pipefail
exec bash "$(dirname "$0")/run_bench.sh" "${1:?the build directory}" bench_crypto "${@:2}"
