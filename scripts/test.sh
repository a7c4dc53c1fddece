#!/usr/bin/env bash
# Builds the project and runs the whole test suite, then runs it once more built with
# AddressSanitizer and UndefinedBehaviorSanitizer. Installs what it needs first.
#   scripts/test.sh            both passes
#   scripts/test.sh --quick    the plain pass only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

# The suite's services (pcscd, vpcd's port, the System V objects) live in namespaces of
# their own where the kernel lets us make them: a private /run/pcscd, network and IPC,
# and a PID namespace, so the machine's own pcscd is neither seen nor stopped and two
# runs can go side by side. Without them the suite shares the machine's, as before.
if [ -z "${TALMOR_TEST_NAMESPACE:-}" ] && [ "$(id -u)" -eq 0 ] &&
   unshare --mount --net --ipc --pid --fork --mount-proc true 2>/dev/null; then
  exec env TALMOR_TEST_NAMESPACE=private unshare --mount --propagation private --net --ipc \
    --pid --fork --mount-proc bash "$0" "$@"
fi
if [ "${TALMOR_TEST_NAMESPACE:-}" = private ]; then
  mkdir -p /run/pcscd
  mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
  ip link set lo up
fi

jobs=$(nproc)
# Only the tests that ask for the virtual X server see a display; every other test runs
# as on a machine without one, and Qt widgets in them draw off screen.
unset DISPLAY WAYLAND_DISPLAY
export QT_QPA_PLATFORM=offscreen
# The test build has a base identifier of its own, so its cross-process objects never
# meet those of an installed module.
test_ipc_base="5F0C9E2A-7D41-4B8E-A3C6-1E9D2B7F4A08"

# Objects compiled by an earlier run (of this clone or another in a different folder) are
# taken from the compiler cache instead of being compiled again.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

run_pass() {
  local build=$1; shift
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DTALMOR_IPC_BASE="$test_ipc_base" \
    -DTALMOR_SETTINGS_PATH="$build/etc/talmor.conf" \
    -DTALMOR_FIFO_ROOT="$build/fifo/" \
    -DTALMOR_MODULE_PATH="$build/module/LIB_TALMORP11.so" \
    -DTALMOR_DIALOG_PROGRAM="$build/dialogs/talmor-dialogs" \
    -DTALMOR_DIALOG_RESOURCES="$build/dialogs/Resources/" "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
  local snapshot; snapshot=$(mktemp)
  bash "$root/scripts/ipc-check.sh" snapshot "$snapshot"
  local status=0
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 120) || status=$?
  bash "$root/scripts/ipc-check.sh" verify "$snapshot" "$build/tests/talmor_ipc_names" || status=1
  rm -f "$snapshot"
  return $status
}

run_pass "$root/build-test"
if [ "${1:-}" != "--quick" ]; then
  # Qt, fontconfig and xcb keep process-lifetime allocations that the leak checker would
  # report in every window test; only those libraries are excused.
  LSAN_OPTIONS=suppressions=$root/scripts/lsan-qt.supp \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_pass "$root/build-sanitize" -DTALMOR_SANITIZE=ON
fi
