#!/usr/bin/env bash
# The bank token on the simulated USB bus through the test build of the module and real
# clients: it is formatted through the vendor list (talmor-format), OpenSC's pkcs11-tool lists it and its
# mechanisms, logs in, changes the PIN, makes an RSA key pair on it and deciphers what
# OpenSSL enciphered with the public half; the vendor list reads the PIN information
# (ctypes), signs messages and transaction texts (the button pressed through the bus's
# control; OpenSSL verifies), erases the token with the user PIN and fills it to its last
# byte. It
# holds the pcscd service too, so that its module never takes a card that a test of pcscd
# is using; the bus's token is found by its serial number.
set -euo pipefail
location=01300000 serial=5810C0DE00000035
label="bank token" user_pin=12345678
source "$TALMOR_SOURCE/tests/support/usb_bus.sh"
bank() {
  TALMOR_MODULE=$module USB_SERIAL=$serial USBSIM=$bus LOCATION=$location PUBLIC_KEY=$work/pub.pem \
    TOKEN_LOG="${USBSIM_DIR:?}/usbsim.log" \
    PYTHONPATH="$TALMOR_SOURCE/tests/api" \
    /usr/bin/python3 "$TALMOR_SOURCE/tests/api/bank_token.py" "$1"
}

usb_plug 0713 "the bank token"
client "an unformatted token" bank fresh
# A fresh token is formatted with the management client of the vendor list, which finds
# it by its serial number (the SO PIN is not the bank token's: it has none).
run_client "the fresh bank token was not formatted" "$TALMOR_BUILD/tools/formattoken/talmor-format" \
  --module "$module" --label "bank token" --so-pin 11223344 --user-pin "$user_pin" --serial "$serial"

out=$(pkcs11-tool --module "$module" -T 2>&1) || fail "pkcs11-tool -T: $out"
echo "$out"
grep -qE 'token label\s+: bank token' <<<"$out" || fail "the token is not listed"
grep -qE "serial num\s+: $serial" <<<"$out" || fail "the token's serial number"
out=$(p11 -M 2>&1) || fail "pkcs11-tool -M: $out"
grep -qE 'RSA-PKCS-KEY-PAIR-GEN, keySize=\{1024,2048\}, hw' <<<"$out" || fail "the key-pair mechanism: $out"
grep -qi 'SM2' <<<"$out" && fail "the bank token lists no SM2 mechanism: $out"

run_client "login" p11user -O
out=$(p11 --login --pin 00000000 -O 2>&1 || true)
grep -q CKR_PIN_INCORRECT <<<"$out" || fail "a wrong PIN was not refused: $out"
out=$(p11user --change-pin --new-pin 24682468 2>&1) || fail "PIN change: $out"
grep -q 'PIN successfully changed' <<<"$out" || fail "PIN change: $out"
run_client "login with the changed PIN" p11 --login --pin 24682468 -O
out=$(p11user -O 2>&1 || true)
grep -q CKR_PIN_INCORRECT <<<"$out" || fail "the old PIN still logs in: $out"
run_client "changing the PIN back" p11 --login --pin 24682468 --change-pin --new-pin "$user_pin"
client "PIN status and retry count" bank pins

run_client "key pair generation" p11user --keypairgen --key-type rsa:2048 --id 02 --label "bank key"
read_public_key 02
head -c 190 /dev/urandom >"$work/secret"
run_client "openssl encryption" \
  openssl pkeyutl -encrypt -pubin -inkey "$work/pub.pem" -in "$work/secret" -out "$work/secret.enc"
run_client "deciphering on the token" \
  p11user --decrypt --mechanism RSA-PKCS --id 02 --input-file "$work/secret.enc" --output-file "$work/secret.dec"
cmp -s "$work/secret" "$work/secret.dec" || fail "the token deciphered something else"
echo "pkcs11-tool on the bank token: ok"
bank sign || fail "signatures with the bank token"
bank decisions || fail "the user's decisions at the button"
bank hang || fail "a time-out while the login waits for the button"

client "erasing with the user PIN" bank erase
client "a full token" bank full
echo "bank token: ok"
