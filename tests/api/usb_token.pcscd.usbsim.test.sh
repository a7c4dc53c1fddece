#!/usr/bin/env bash
# The test build of the module on the simulated USB bus, through real clients: a token of
# the first family plugged into the bus is formatted through the vendor list, OpenSC's
# pkcs11-tool lists it, logs in, makes an RSA key pair on it and signs (OpenSSL verifies
# the signature), and a second process is woken by its removal and its return. It holds
# the pcscd service too, so that its module never takes a card that a test of pcscd is
# using; the bus's token is found by its serial number.
set -euo pipefail
location=01100000 serial=5815C0DE00000703
label="usb token" so_pin=11223344 user_pin=12345678
source "$TALMOR_SOURCE/tests/support/usb_bus.sh"
usb_plug 0703 "the token"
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
read_public_key 07
head -c 3000 /dev/urandom >"$work/data"
run_client "signature" \
  p11user --sign --mechanism SHA256-RSA-PKCS --id 07 --input-file "$work/data" --output-file "$work/sig"
openssl dgst -sha256 -binary "$work/data" >"$work/hash"
run_client "openssl refuses the signature" openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" \
  -pkeyopt digest:sha256 -in "$work/hash" -sigfile "$work/sig"
echo "pkcs11-tool over the simulated USB bus: ok"

run_client "slot events of the USB token" token events
echo "usb token: ok"
