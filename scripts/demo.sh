#!/usr/bin/env bash
# What a user of the module does, against a simulated token: the module is built and
# installed, a PC/SC service with a virtual reader is started and the simulator's card is
# put into it; then OpenSC's pkcs11-tool lists the slots and the token, logs in, makes an
# RSA key pair on the card and signs a file, and OpenSSL verifies the signature. Every
# step is printed; what the demo started is stopped at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

build="$root/build-demo"
run=$(mktemp -d /tmp/talmor-demo-XXXXXX)
module=/usr/local/lib/LIB_TALMORP11.so
settings=/usr/local/etc/talmor.conf
user_pin=12345678
so_pin=87654321
sim_pid=""

step() { printf '\n== %s\n' "$*"; }
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  bash "$root/scripts/pcscd.sh" stop "$run/pcscd" || true
  rm -rf "$run"
}
trap cleanup EXIT

step "Building the module, the token manager, the token simulator and the format tool"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALMOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target LIB_TALMORP11 TALMORTools tokensim talmor-format >"$run/build.log" 2>&1 ||
  { cat "$run/build.log"; exit 1; }

step "Installing the module as $module and the token manager as /usr/local/bin/TALMORTools (settings in $settings)"
cmake --install "$build" --prefix /usr/local >/dev/null

step "Starting pcscd with a virtual reader, and the simulator's card in it"
bash "$root/scripts/pcscd.sh" start "$run/pcscd"
"$build/tools/tokensim/tokensim" --settings "$settings" --state "$run/card.state" --log "$run/card.log" &
sim_pid=$!
for _ in $(seq 100); do
  opensc-tool -r 0 -a >/dev/null 2>&1 && break
  sleep 0.1
done
opensc-tool -r 0 -a

step "The card is blank: formatting it through the module's vendor interface"
"$build/tools/formattoken/talmor-format" --module "$module" --label "Demo token" \
  --so-pin "$so_pin" --user-pin "$user_pin"

p11() { pkcs11-tool --module "$module" "$@"; }

step "Slots (pkcs11-tool -L)"
p11 -L

step "Token information (pkcs11-tool -T)"
p11 -T

step "Logging in and generating an RSA 2048 key pair on the card"
p11 --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 01 --label "demo key"

step "Objects on the token"
p11 --login --pin "$user_pin" -O

step "Signing a file with SHA256-RSA-PKCS on the card"
echo "Pay 100.00 to account 12-3456-7890" > "$run/message.txt"
p11 --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id 01 -i "$run/message.txt" -o "$run/message.sig"
echo "signature: $(stat -c %s "$run/message.sig") bytes"

step "Verifying the signature with OpenSSL"
p11 --read-object --type pubkey --id 01 -o "$run/public.der"
openssl pkey -pubin -inform DER -in "$run/public.der" -out "$run/public.pem"
openssl dgst -sha256 -verify "$run/public.pem" -signature "$run/message.sig" "$run/message.txt"

step "Done: stopping the simulator and pcscd"
