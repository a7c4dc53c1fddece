#!/usr/bin/env bash
# The module loaded by OpenSC's pkcs11-tool, with the simulator's card in a real pcscd:
# slots, token, mechanisms, login, PIN change, token and PIN initialisation, and writing
# and deleting a data object and a certificate.
source "${TALMOR_SOURCE:?}/tests/support/sim_reader.sh"
module=${TALMOR_MODULE:?}
export LD_PRELOAD=${TALMOR_PRELOAD:-}
export ASAN_OPTIONS=detect_leaks=0
export PYTHONDONTWRITEBYTECODE=1
python=/usr/bin/python3
so_pin=11223344 user_pin=12345678

tool() { pkcs11-tool --module "$module" "$@" 2>&1; }
expect() {  # expect PATTERN TEXT...
  local pattern=$1; shift
  grep -qE -- "$pattern" <<<"$*" || { echo "$*" >&2; fail "expected /$pattern/"; }
}

sim_reader_setup
sim_start "$SIM_WORK/card.state"
# The simulator's card starts blank: format it the way a client formats through the
# module's vendor list (the PINs above come from there).
PYTHONPATH="$TALMOR_SOURCE/tests/api" run_client "formatting through E_FormatToken" \
  "$python" -c 'import p11client as c; c.format_card(c.library())'

out=$(client "listing the slots" tool -L); echo "$out"
expect 'token label\s+: talmor test' "$out"
expect 'token flags\s+: login required, token initialized, PIN initialized' "$out"
out=$(client "reading the token information" tool -T); echo "$out"
expect 'serial num\s+:\s+5815C0DE00000042' "$out"
out=$(client "listing the mechanisms" tool -M); echo "$out"
expect 'RSA-PKCS' "$out"
expect 'SHA256-RSA-PKCS' "$out"

out=$(client "listing the objects after a login" tool --login --pin "$user_pin" -O); echo "$out"
out=$(tool --login --pin 00000000 -O || true)
expect 'CKR_PIN_INCORRECT' "$out"

out=$(client "changing the PIN" tool --change-pin --pin "$user_pin" --new-pin 24682468); echo "$out"
expect 'PIN successfully changed' "$out"
run_client "login with the changed PIN" tool --login --pin 24682468 -O
run_client "changing the PIN back" tool --change-pin --pin 24682468 --new-pin "$user_pin"

out=$(client "initialising the token" tool --init-token --so-pin "$so_pin" --label "talmor e2e"); echo "$out"
expect 'Token successfully initialized' "$out"
out=$(client "reading the token information" tool -T); echo "$out"
expect 'token label\s+:\s+talmor e2e' "$out"
expect 'user PIN to be changed|PIN to be changed' "$out"

out=$(client "initialising the user PIN" tool --init-pin --login --login-type so --so-pin "$so_pin" --new-pin "$user_pin")
echo "$out"
expect 'User PIN successfully initialized' "$out"
run_client "login with the initialised PIN" tool --login --pin "$user_pin" -O

# A data object: written, listed, read back, deleted.
head -c 100 /dev/urandom > "$SIM_WORK/data.bin"
run_client "writing a data object" \
  tool --login --pin "$user_pin" --write-object "$SIM_WORK/data.bin" --type data --label e2e-data
out=$(client "listing the objects" tool --login --pin "$user_pin" -O); echo "$out"
expect "label:\s+'e2e-data'" "$out"
run_client "reading the data object" \
  tool --login --pin "$user_pin" --read-object --type data --label e2e-data -o "$SIM_WORK/back.bin"
cmp -s "$SIM_WORK/data.bin" "$SIM_WORK/back.bin" || fail "the data object came back changed"
run_client "deleting data" tool --login --pin "$user_pin" --delete-object --type data --label e2e-data
out=$(client "listing the objects" tool --login --pin "$user_pin" -O)
grep -q e2e-data <<<"$out" && fail "the data object is still listed"

# A certificate: written with an id, listed with its subject, deleted by id.
run_client "making a certificate" openssl req -x509 -newkey rsa:2048 -nodes -keyout "$SIM_WORK/key.pem" \
  -subj "/CN=talmor e2e" -days 2 -outform DER -out "$SIM_WORK/cert.der"
run_client "writing a certificate" \
  tool --login --pin "$user_pin" --write-object "$SIM_WORK/cert.der" --type cert --id 01 --label e2e-cert
out=$(client "listing the objects" tool -O); echo "$out"
expect 'Certificate Object' "$out"
expect 'subject:\s+DN: CN=talmor e2e' "$out"
run_client "reading the certificate" \
  tool --login --pin "$user_pin" --read-object --type cert --id 01 -o "$SIM_WORK/cert.back"
cmp -s "$SIM_WORK/cert.der" "$SIM_WORK/cert.back" || fail "the certificate came back changed"
run_client "deleting the certificate" tool --login --pin "$user_pin" --delete-object --type cert --id 01
out=$(client "listing the objects" tool -O)
grep -q 'Certificate Object' <<<"$out" && fail "the certificate is still listed"
echo "pkcs11-tool: ok"
