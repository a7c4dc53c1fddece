#!/usr/bin/env bash
# NSS against the simulator's card in a real pcscd: on a scratch database with the module
# added, certutil makes an RSA 2048 key pair on the card (from NSS's templates, which name
# no label) and a self-signed certificate signed by it, and lists the certificate from the
# token. OpenSSL checks the certificate's signature, and the certificate's key is the one
# on the card.
set -euo pipefail
: "${TALMOR_MODULE:?TALMOR_MODULE names the module}"
source "$TALMOR_SOURCE/tests/support/sim_reader.sh"
export LD_PRELOAD=${TALMOR_PRELOAD:-}
export ASAN_OPTIONS=detect_leaks=0

work=$SIM_WORK
token="nss token"
user_pin=12345678
sim_reader_setup
sim_start "$work/card.state"
"$TALMOR_BUILD/tools/formattoken/talmor-format" --module "$TALMOR_MODULE" --label "$token" \
  --so-pin 11223344 --user-pin "$user_pin" >/dev/null || fail "the blank card was not formatted"

db=sql:$work/db
mkdir "$work/db"
echo "$user_pin" >"$work/pin"
head -c 64 /dev/urandom >"$work/noise"
modutil -dbdir "$db" -create -force >/dev/null 2>&1 || fail "modutil -create"
modutil -dbdir "$db" -add talmor -libfile "$TALMOR_MODULE" -force >/dev/null 2>&1 || fail "modutil -add"

certutil -d "$db" -S -h "$token" -x -k rsa -g 2048 -n card-cert -s "CN=talmor nss test" -t u,u,u \
  -f "$work/pin" -z "$work/noise" </dev/null || fail "certutil -S did not make the key pair and certificate"
listing=$(certutil -d "$db" -L -h "$token" -f "$work/pin" </dev/null) || fail "certutil -L"
echo "$listing"
grep -Eq "^$token:card-cert +u,u,u$" <<<"$listing" || fail "certutil -L does not list the certificate"

certutil -d "$db" -L -h "$token" -n "$token:card-cert" -a -f "$work/pin" </dev/null >"$work/cert.pem" ||
  fail "the certificate cannot be read back"
openssl verify -check_ss_sig -CAfile "$work/cert.pem" "$work/cert.pem" >/dev/null ||
  fail "OpenSSL refuses the signature the card made on the certificate"
openssl x509 -in "$work/cert.pem" -noout -subject | grep -q "CN = talmor nss test" || fail "certificate subject"

# The certificate's key is the card's: the public key on the token has its modulus.
p11() { pkcs11-tool --module "$TALMOR_MODULE" "$@"; }
id=$(p11 -O --type cert 2>/dev/null | awk '/ID:/ {print $2; exit}')
[ -n "$id" ] || fail "the certificate is not on the token"
p11 --read-object --type pubkey --id "$id" -o "$work/card-public.der" >/dev/null 2>&1 ||
  fail "no public key on the token beside the certificate"
openssl pkey -pubin -inform DER -in "$work/card-public.der" -outform PEM >"$work/card-public.pem" 2>/dev/null ||
  fail "the card's public key"
openssl x509 -in "$work/cert.pem" -noout -pubkey | cmp -s - "$work/card-public.pem" ||
  fail "the certificate holds another key than the card's"
p11 --login --pin "$user_pin" -O --type privkey 2>/dev/null | grep -q "ID: *$id" || fail "no private key on the card"
echo "NSS certutil: ok"
