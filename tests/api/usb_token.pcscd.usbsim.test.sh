#!/usr/bin/env bash
# The test build of the module on the simulated USB bus, through real clients: a token of
# the first family plugged into the bus is formatted through the vendor list, OpenSC's
# pkcs11-tool lists it, logs in, makes an RSA key pair on it and signs (OpenSSL verifies
# the signature), and a second process is woken by its removal and its return. It holds
# the pcscd service too, so that its module never takes a card that a test of pcscd is
# using; the bus's token is found by its serial number.
set -euo pipefail
module=${TALMOR_USBSIM_MODULE:?}
bus=${TALMOR_USBSIM:?}
export LD_PRELOAD=${TALMOR_PRELOAD:-}
export ASAN_OPTIONS=detect_leaks=0
export PYTHONDONTWRITEBYTECODE=1
location=01100000 serial=5815C0DE00000703
so_pin=11223344 user_pin=12345678
work=$(mktemp -d)
cleanup() {
  "$bus" ctl remove "$location" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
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
p11() { pkcs11-tool --module "$module" --token-label "usb token" "$@"; }
p11user() { p11 --login --pin "$user_pin" "$@"; }

"$bus" ctl ping || fail "no simulated USB bus answers (ctest fixture fixture.usbsim.start)"
"$bus" ctl remove "$location" 2>/dev/null || true
"$bus" ctl plug 0703 "$location" --serial "$serial" || fail "the token was not plugged in"
token() {
  TALMOR_MODULE=$module TALMOR_USBSIM=$bus USB_LOCATION=$location USB_SERIAL=$serial \
    PYTHONPATH="$TALMOR_SOURCE/tests/api" /usr/bin/python3 "$TALMOR_SOURCE/tests/api/usb_token.py" "$1"
}
run_client "the blank token was not formatted" token format

out=$(pkcs11-tool --module "$module" -L 2>&1) || fail "pkcs11-tool -L: $out"
echo "$out"
grep -qE 'token label\s+: usb token' <<<"$out" || fail "the token is not listed"
grep -qE "serial num\s+: $serial" <<<"$out" || fail "the token's serial number"
grep -qE 'token flags\s+: login required, token initialized, PIN initialized' <<<"$out" || fail "token flags"

run_client "login" p11user -O
out=$(p11 --login --pin 00000000 -O 2>&1 || true)
grep -q CKR_PIN_INCORRECT <<<"$out" || fail "a wrong PIN was not refused: $out"

run_client "key pair generation" p11user --keypairgen --key-type rsa:2048 --id 07 --label "usb key"
run_client "public key read" p11 --read-object --type pubkey --id 07 --output-file "$work/pub.der"
openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" 2>/dev/null ||
  run_client "the public key is neither SubjectPublicKeyInfo nor RSAPublicKey" \
    openssl rsa -RSAPublicKey_in -inform DER -in "$work/pub.der" -out "$work/pub.pem"
head -c 3000 /dev/urandom >"$work/data"
run_client "signature" \
  p11user --sign --mechanism SHA256-RSA-PKCS --id 07 --input-file "$work/data" --output-file "$work/sig"
openssl dgst -sha256 -binary "$work/data" >"$work/hash"
run_client "openssl refuses the signature" openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" \
  -pkeyopt digest:sha256 -in "$work/hash" -sigfile "$work/sig"
echo "pkcs11-tool over the simulated USB bus: ok"

run_client "slot events of the USB token" token events
echo "usb token: ok"
