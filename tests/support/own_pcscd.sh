#!/usr/bin/env bash
# own_pcscd.sh SCRIPT - runs a test script that brings up a pcscd of its own in mount, IPC,
# network and PID namespaces of its own: its pcscd, reader port, System V objects, runtime
# place and FIFOs meet nothing of the other tests', so it runs beside the tests of the
# shared pcscd instead of after them. scripts/test.sh runs the suite as root in namespaces
# of its own; only there do the tests come through here (tests/CMakeLists.txt).
set -euo pipefail
if [ "${TALMOR_OWN_NAMESPACES:-}" != 1 ]; then
  exec env TALMOR_OWN_NAMESPACES=1 unshare --mount --propagation private --ipc --net --pid --fork --mount-proc \
    bash "$0" "$@"
fi
: "${TALMOR_BUILD:?TALMOR_BUILD names the build directory}"
mkdir -p /run/pcscd
mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
# The user's runtime place (the records of the System V objects, the FIFOs) is this
# namespace's alone, wherever the module finds it.
runtime=/run/user/$(id -u)
if [ -d "$runtime" ]; then mount -t tmpfs -o mode=0700 tmpfs "$runtime"; fi
# The FIFO root is shared by every user of the build: made as the module makes it.
mkdir -p -m 1777 "$TALMOR_BUILD/fifo"
mount -t tmpfs -o mode=1777 tmpfs "$TALMOR_BUILD/fifo"
ip link set lo up
# No shared pcscd here: the script starts its own, and waits for no other test's.
unset PCSCD_DIR
export TALMOR_PCSCD_LOCK=/run/pcscd/talmor-pcscd.lock
status=0
bash "$@" || status=$?
exit $status
