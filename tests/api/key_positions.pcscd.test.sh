#!/usr/bin/env bash
# Key positions on the simulator's card in a real pcscd, each step a process of its own
# (pkcs11-tool for RSA, PyKCS11 for SM2): a public key written without a login never takes
# the position of a private key that only a login shows, whether that key was imported
# alone or lost its public half; its owner still signs, and OpenSSL checks the signature
# with the owner's own public key. Then creations the module refuses: none of them writes
# to the card (the simulator's log).
source "${TALMOR_SOURCE:?}/tests/support/sim_reader.sh"
python_clients "${TALMOR_MODULE:?}"
module=$TALMOR_MODULE
python=/usr/bin/python3
user_pin=12345678
work=$SIM_WORK

p11() { pkcs11-tool --module "$module" "$@"; }
step() { "$python" "$TALMOR_SOURCE/tests/api/key_positions.py" "$@"; }
# The modulus of a key file (private or public) as OpenSSL prints it.
modulus_of() { openssl rsa -noout -modulus "$@" 2>/dev/null | sed 's/^Modulus=//'; }

sim_reader_setup
sim_start "$work/card.state"
export SIM_LOG="$work/sim.log"
# Four RSA and two SM2 positions.
run_client "formatting" "$python" -c 'import p11client as c; c.format_card(c.library(), rsa=4, sm2=2)'

# --- Refused creations leave the card as it was (every key position still free).
out=$(step refusals) || fail "refused creations: $out"
echo "$out"

echo "Überweisung 1.234,56 EUR an Zhang Wei 张伟, 2024-03-05 14:07:31" > "$work/message.txt"

# --- RSA: a private key imported alone, then someone else's public key without a login.
for name in alice bob carol; do
  run_client "making $name's key" openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/$name.pem"
  openssl pkey -in "$work/$name.pem" -pubout -out "$work/$name.pub.pem"
  openssl pkey -in "$work/$name.pem" -pubout -outform DER -out "$work/$name.pub.der"
done
run_client "importing Alice's private key alone" p11 --login --pin "$user_pin" --write-object "$work/alice.pem" \
  --type privkey --id a1 --label "Alice Müller 签名 account 6222021001123456789"
run_client "writing Bob's public key without a login" p11 --write-object "$work/bob.pub.der" --type pubkey \
  --id b1 --label "Bob"
run_client "signing with Alice's key" p11 --login --pin "$user_pin" --sign --mechanism SHA256-RSA-PKCS --id a1 \
  --input-file "$work/message.txt" --output-file "$work/alice.sig"
run_client "OpenSSL verifying Alice's signature with her own public key" \
  openssl dgst -sha256 -verify "$work/alice.pub.pem" -signature "$work/alice.sig" "$work/message.txt"
read_public_key b1
[ "$(modulus_of -pubin -in "$work/pub.pem")" = "$(modulus_of -in "$work/bob.pem")" ] ||
  fail "Bob's public key reads back as another key"

# --- RSA: a pair made on the card loses its public key; another public key comes later.
run_client "generating a pair on the card" p11 --login --pin "$user_pin" --keypairgen --key-type rsa:1024 \
  --id c2 --label "Pair of 2024-03-05 14:07:31"
read_public_key c2
cp "$work/pub.pem" "$work/pair.pub.pem"
run_client "destroying the pair's public key" p11 --login --pin "$user_pin" --delete-object --type pubkey --id c2
run_client "writing Carol's public key without a login" p11 --write-object "$work/carol.pub.der" --type pubkey \
  --id c3 --label "Carol"
run_client "signing with the pair's private key" p11 --login --pin "$user_pin" --sign --mechanism SHA256-RSA-PKCS \
  --id c2 --input-file "$work/message.txt" --output-file "$work/pair.sig"
run_client "OpenSSL verifying the pair's signature" \
  openssl dgst -sha256 -verify "$work/pair.pub.pem" -signature "$work/pair.sig" "$work/message.txt"
read_public_key c3
[ "$(modulus_of -pubin -in "$work/pub.pem")" = "$(modulus_of -in "$work/carol.pem")" ] ||
  fail "Carol's public key reads back as another key"

# --- SM2: the same, and a third public key finds no position left.
for name in sm2a sm2b sm2c; do
  run_client "making an SM2 key" openssl genpkey -algorithm SM2 -out "$work/$name.pem"
done
openssl pkey -in "$work/sm2a.pem" -pubout -out "$work/sm2a.pub.pem"
run_client "importing an SM2 private key alone" step sm2-private "$work/sm2a.pem" "Alice SM2"
out=$(step sm2-public "$work/sm2b.pem" "Bob SM2") || fail "writing an SM2 public key: $out"
[ "$out" = CKR_OK ] || fail "an SM2 public key without a login: $out"
run_client "signing with the SM2 private key" step sm2-sign "Alice SM2" "$work/message.txt" "$work/sm2a.sig"
# The pkeyutl of OpenSSL 3.0 takes an empty id unless it is given the standard's default.
run_client "OpenSSL verifying the SM2 signature (SM3, default id)" openssl pkeyutl -verify -pubin \
  -inkey "$work/sm2a.pub.pem" -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in "$work/message.txt" \
  -sigfile "$work/sm2a.sig"
want=$(openssl pkey -in "$work/sm2b.pem" -text -noout | awk '/^pub:/ {on=1; next} /^[^ ]/ {on=0} on' | tr -d ' :\n')
got=$(step public-point "Bob SM2") || fail "reading Bob's SM2 point: $got"
[ "$got" = "$want" ] || fail "Bob's SM2 public key reads back as another point"
out=$(step sm2-public "$work/sm2c.pem" "Carol SM2") || fail "writing a third SM2 public key: $out"
[ "$out" = CKR_DEVICE_MEMORY ] || fail "a third SM2 public key on two positions: $out"

echo "key positions: ok"
