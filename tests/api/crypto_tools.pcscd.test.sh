#!/usr/bin/env bash
# OpenSC's pkcs11-tool drives the module against the simulator's card in a real pcscd:
# its own test run, then signatures with every hash mechanism judged by openssl pkeyutl,
# the module's verification of them, decryption of what openssl encrypts, AES encryption
# compared with openssl enc, and digests compared with openssl dgst.
set -euo pipefail
: "${TALMOR_MODULE:?TALMOR_MODULE names the module}"
# A sanitizer build of the module needs its runtime in programs we did not build.
export LD_PRELOAD=${TALMOR_PRELOAD:-}
export ASAN_OPTIONS=detect_leaks=0
source "$TALMOR_SOURCE/tests/support/sim_reader.sh"

so_pin=11223344
user_pin=12345678
work=$SIM_WORK
p11() { pkcs11-tool --module "$TALMOR_MODULE" "$@"; }
p11user() { p11 --login --pin "$user_pin" "$@"; }

sim_reader_setup
sim_start "$work/card.state"
run_client "the blank card was not formatted" "$TALMOR_BUILD/tools/formattoken/talmor-format" \
  --module "$TALMOR_MODULE" --label "crypto tools" --so-pin "$so_pin" --user-pin "$user_pin"

run_client "key pair generation" p11user --keypairgen --key-type rsa:1024 --id 01 --label signer
read_public_key 01

head -c 1000 /dev/urandom >"$work/data"
for pair in MD5:md5 SHA1:sha1 SHA224:sha224 SHA256:sha256 SHA384:sha384 SHA512:sha512; do
  mech=${pair%%:*}-RSA-PKCS digest=${pair##*:}
  run_client "$mech signature" \
    p11user --sign --mechanism "$mech" --id 01 --input-file "$work/data" --output-file "$work/sig"
  openssl dgst -"$digest" -binary "$work/data" >"$work/hash"
  run_client "openssl refuses the $mech signature" openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" \
    -pkeyopt "digest:$digest" -in "$work/hash" -sigfile "$work/sig"
  run_client "the module refuses its own $mech signature" \
    p11 --verify --mechanism "$mech" --id 01 --input-file "$work/data" --signature-file "$work/sig"
  echo "signature $mech: ok"
done

# CKM_RSA_PKCS over a DigestInfo: openssl pkeyutl checks the block as it stands.
openssl dgst -sha256 -binary "$work/data" >"$work/hash"
printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20' | cat - "$work/hash" \
  >"$work/digestinfo"
run_client "RSA-PKCS signature" \
  p11user --sign --mechanism RSA-PKCS --id 01 --input-file "$work/digestinfo" --output-file "$work/sig"
run_client "openssl refuses the RSA-PKCS signature" \
  openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -in "$work/digestinfo" -sigfile "$work/sig"
echo "signature RSA-PKCS: ok"

# The card decrypts what openssl encrypts to its key.
head -c 48 /dev/urandom >"$work/secret"
run_client "openssl encryption to the card's key" \
  openssl pkeyutl -encrypt -pubin -inkey "$work/pub.pem" -in "$work/secret" -out "$work/secret.enc"
run_client "RSA-PKCS decryption" p11user --decrypt --mechanism RSA-PKCS --id 01 --input-file "$work/secret.enc" \
  --output-file "$work/secret.dec"
cmp -s "$work/secret" "$work/secret.dec" || fail "the card's decryption differs from the plaintext"
echo "decryption RSA-PKCS: ok"

# AES-CBC-PAD with a key whose value openssl is given too.
key=00112233445566778899aabbccddeeff
iv=0f0e0d0c0b0a09080706050403020100
/usr/bin/python3 -c "import sys; sys.stdout.buffer.write(bytes.fromhex('$key'))" >"$work/aes.key"
run_client "AES key import" p11user --write-object "$work/aes.key" --type secrkey --key-type AES:16 --id 02 \
  --label aes --usage-decrypt
run_client "AES-CBC-PAD encryption" p11user --encrypt --mechanism AES-CBC-PAD --id 02 --iv "$iv" \
  --input-file "$work/data" --output-file "$work/data.enc"
run_client "openssl enc" openssl enc -aes-128-cbc -K "$key" -iv "$iv" -in "$work/data" -out "$work/data.openssl"
cmp -s "$work/data.enc" "$work/data.openssl" || fail "AES-CBC-PAD differs from openssl enc"
run_client "AES-CBC-PAD decryption" p11user --decrypt --mechanism AES-CBC-PAD --id 02 --iv "$iv" \
  --input-file "$work/data.enc" --output-file "$work/data.dec"
cmp -s "$work/data" "$work/data.dec" || fail "AES-CBC-PAD decryption differs from the plaintext"
echo "encryption AES-CBC-PAD: ok"

# pkcs11-tool's own run over the keys and the mechanisms the token lists. The module
# refuses C_GenerateRandom with a length of 0 (CKR_ARGUMENTS_BAD), which the tool counts
# as an error; every other line must pass.
p11user --test >"$work/selftest.log" 2>&1 || true
sed 's/^/selftest: /' "$work/selftest.log"
grep -q "ERR:" "$work/selftest.log" && ! grep "ERR:" "$work/selftest.log" | grep -qv "C_GenerateRandom(buf1,0)" ||
  ! grep -q "ERR:" "$work/selftest.log" || fail "pkcs11-tool --test reports errors"
grep -Eq "^(No errors|1 errors)$" "$work/selftest.log" || fail "pkcs11-tool --test did not finish"
grep -q "Signatures: no private key" "$work/selftest.log" && fail "pkcs11-tool --test found no key to sign with"

for pair in SHA-1:sha1 SHA256:sha256 SHA384:sha384 SHA512:sha512 MD5:md5; do
  run_client "${pair%%:*} digest" p11 --hash --mechanism "${pair%%:*}" --input-file "$work/data" \
    --output-file "$work/digest"
  openssl dgst -"${pair##*:}" -binary "$work/data" | cmp -s - "$work/digest" || fail "${pair%%:*} differs from openssl"
done
echo "digests: ok"
# Before a signature the module verifies the remembered login on the card again. A PIN
# change clears what it remembers, so the next signature asks for the PIN on screen; with
# no dialog to show, that ends as cancelled. A size query asks for nothing.
/usr/bin/python3 - "$TALMOR_MODULE" "$user_pin" <<'PY' || fail "the login check before a signature"
import sys
import PyKCS11
from PyKCS11 import LowLevel

module, pin = sys.argv[1], sys.argv[2]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(pin)
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, (1,))])[0]
mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
assert len(session.sign(key, b"before the change", mechanism)) == 128
session.setPin(pin, "87654321")
session.setPin("87654321", pin)
try:
    session.sign(key, b"after the change", mechanism)
    raise SystemExit("signed without asking for the PIN again")
except PyKCS11.PyKCS11Error as error:
    if error.value != PyKCS11.CKR_CANCEL:
        raise SystemExit(f"C_Sign ended with {error}, not CKR_CANCEL")
session.logout()
session.login(pin)
assert len(session.sign(key, b"after a new login", mechanism)) == 128
print("login check before signing: ok")
PY
echo "1 passed, 0 failed"
