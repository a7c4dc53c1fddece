#!/usr/bin/env bash
# run_fuzzer.sh TARGET SEEDS WORK SECONDS [libFuzzer options...]
# Runs one fuzz target for SECONDS, starting from its seed corpus. What it learns goes to
# WORK/corpus and an input that makes it fail to WORK/artifacts; the run fails when the
# target found a fault.
set -euo pipefail
target=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds"
