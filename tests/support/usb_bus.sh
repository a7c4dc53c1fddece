# Sourced by the *.usbsim.test.sh scripts that plug a token into the simulated USB bus and
# drive it through the test build of the module with real clients.
#
#   usb_plug PRODUCT WHAT   plugs a token of that product id in at $location with $serial
#                           (whatever was there goes first); WHAT names it when it fails
#   p11 ARGS...             pkcs11-tool on the token labelled $label
#   p11user ARGS...         the same, logged in with $user_pin
# and run_client / client (client_run.sh), whose failures also show the bus's log.
#
# Needs TALMOR_USBSIM_MODULE, TALMOR_USBSIM and TALMOR_SOURCE, and location, serial, label
# and user_pin set by the script first. Sets module and bus, and work: a temporary
# directory removed at exit, when the token is taken out of the bus too.
set -euo pipefail
module=${TALMOR_USBSIM_MODULE:?}
bus=${TALMOR_USBSIM:?}
export LD_PRELOAD=${TALMOR_PRELOAD:-}
export ASAN_OPTIONS=detect_leaks=0
export PYTHONDONTWRITEBYTECODE=1
work=$(mktemp -d)

usb_cleanup() {
  "$bus" ctl remove "$location" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap usb_cleanup EXIT

CLIENT_WORK=$work
source "$TALMOR_SOURCE/tests/support/client_run.sh"

fail() {
  echo "FAIL: $*" >&2
  failed_client_output
  if [ -n "${USBSIM_DIR:-}" ]; then
    echo "--- simulated bus log" >&2
    tail -30 "$USBSIM_DIR/usbsim.log" >&2
  fi
  exit 1
}

usb_plug() {
  local product=$1 what=$2
  "$bus" ctl ping || fail "no simulated USB bus answers (ctest fixture fixture.usbsim.start)"
  "$bus" ctl remove "$location" 2>/dev/null || true
  "$bus" ctl plug "$product" "$location" --serial "$serial" || fail "$what was not plugged in"
}

p11() { pkcs11-tool --module "$module" --token-label "$label" "$@"; }
p11user() { p11 --login --pin "$user_pin" "$@"; }
