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
run_client "the blank card was not formatted" "$TALMOR_BUILD/tools/formattoken/talmor-format" \
  --module "$TALMOR_MODULE" --label "$token" --so-pin 11223344 --user-pin "$user_pin"

db=sql:$work/db
mkdir "$work/db"
echo "$user_pin" >"$work/pin"
head -c 64 /dev/urandom >"$work/noise"
run_client "modutil -create" modutil -dbdir "$db" -create -force
run_client "modutil -add" modutil -dbdir "$db" -add talmor -libfile "$TALMOR_MODULE" -force

run_client "certutil -S did not make the key pair and certificate" certutil -d "$db" -S -h "$token" -x -k rsa \
  -g 2048 -n card-cert -s "CN=talmor nss test" -t u,u,u -f "$work/pin" -z "$work/noise" </dev/null
listing=$(client "certutil -L" certutil -d "$db" -L -h "$token" -f "$work/pin" </dev/null)
echo "$listing"
grep -Eq "^$token:card-cert +u,u,u$" <<<"$listing" || fail "certutil -L does not list the certificate"

# The certificate goes to its file alone; what certutil says beside it is kept apart.
run_client "the certificate cannot be read back" bash -c 'certutil "$@" >"$0"' "$work/cert.pem" \
  -d "$db" -L -h "$token" -n "$token:card-cert" -a -f "$work/pin" </dev/null
run_client "OpenSSL refuses the signature the card made on the certificate" \
  openssl verify -check_ss_sig -CAfile "$work/cert.pem" "$work/cert.pem"
subject=$(client "reading the certificate's subject" openssl x509 -in "$work/cert.pem" -noout -subject)
grep -q "CN = talmor nss test" <<<"$subject" || fail "certificate subject: $subject"

# The certificate's key is the card's: the public key on the token has its modulus.
p11() { pkcs11-tool --module "$TALMOR_MODULE" "$@"; }
certificates=$(client "listing the certificates" p11 -O --type cert)
id=$(awk '/ID:/ {print $2; exit}' <<<"$certificates")
[ -n "$id" ] || fail "the certificate is not on the token: $certificates"
run_client "no public key on the token beside the certificate" \
  p11 --read-object --type pubkey --id "$id" -o "$work/card-public.der"
run_client "the card's public key" \
  openssl pkey -pubin -inform DER -in "$work/card-public.der" -outform PEM -out "$work/card-public.pem"
run_client "the certificate's public key" openssl x509 -in "$work/cert.pem" -noout -pubkey -out "$work/cert-public.pem"
cmp -s "$work/cert-public.pem" "$work/card-public.pem" || fail "the certificate holds another key than the card's"
private=$(client "listing the private keys" p11 --login --pin "$user_pin" -O --type privkey)
grep -q "ID: *$id" <<<"$private" || fail "no private key on the card: $private"
echo "NSS certutil: ok"
