#!/usr/bin/env bash
# What a user of the module does, against a simulated token: the module is built and
# installed (settings readable by every user, the module registered with p11-kit), a
# PC/SC service with a virtual reader is started and the simulator's card is put into it
# and formatted; then, as an ordinary desktop user that the demo makes for the purpose,
# OpenSC's pkcs11-tool lists the slots and the token, logs in, makes an RSA key pair on
# the card and signs a file, OpenSSL verifies the signature, and GnuTLS's p11tool finds
# the token through p11-kit. Then the bank token (the second family, with a display and a
# button) on the project's simulated USB bus, through the module's build for that bus: it
# is formatted, makes a key pair and signs a transaction text, which the simulated token
# shows on its display (printed from its log) before the demo presses its button through
# the bus's control; OpenSSL verifies. Every step is printed; what the demo started and the
# user it made are removed at the end.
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
bus_pid=""
usbsim_module="$build/tools/tokensim/LIB_TALMORP11_usbsim.so"
bus="$build/tools/tokensim/tokensim-usb"
bank_location=01300000
bank_serial=5810DE0000000001
desktop_user=talmor-demo-$$
desktop_uid=""

step() { printf '\n== %s\n' "$*"; }
remove_desktop_user() {
  [ -n "$desktop_uid" ] || return 0
  # What the module made for that user: its System V objects and FIFO directory.
  awk -v uid="$desktop_uid" 'NR > 1 && $5 == uid {print $2}' /proc/sysvipc/sem | xargs -r -n1 ipcrm -s || true
  awk -v uid="$desktop_uid" 'NR > 1 && $8 == uid {print $2}' /proc/sysvipc/shm | xargs -r -n1 ipcrm -m || true
  rm -rf "/tmp/trestle_fifo/$desktop_uid"
  userdel "$desktop_user" 2>/dev/null || true
}
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; wait "$bus_pid" 2>/dev/null || true; fi
  bash "$root/scripts/pcscd.sh" stop "$run/pcscd" || true
  remove_desktop_user
  rm -rf "$run"
}
trap cleanup EXIT

step "Building the module, the dialog framework, the token manager, the token simulators and the format tool"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALMOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target LIB_TALMORP11 BR_ROZeroz_TM talmor-dialogs TALMORTools tokensim talmor-format \
  tokensim-usb LIB_TALMORP11_usbsim >"$run/build.log" 2>&1 ||
  { cat "$run/build.log"; exit 1; }

step "Installing the module as $module with the dialog framework it loads, and the token manager as /usr/local/bin/TALMORTools (settings in $settings, registered with p11-kit)"
cmake --install "$build" --prefix /usr/local >/dev/null
ldconfig
ls -l "$settings" /etc/pkcs11/modules/talmor.module /usr/local/lib/libBR_ROZeroz_TM.so
ldd "$module" | grep BR_ROZeroz_TM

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

step "A desktop user: the steps below run as $desktop_user, an unprivileged user made for the demo"
useradd --no-create-home --home-dir "$run/home" --shell /usr/sbin/nologin --user-group "$desktop_user"
desktop_uid=$(id -u "$desktop_user")
mkdir -p "$run/home"
chown "$desktop_user:$desktop_user" "$run/home"
chmod 755 "$run"
as_user() { (cd "$run/home" && setpriv --reuid="$desktop_uid" --regid="$(id -g "$desktop_user")" --init-groups \
  env HOME="$run/home" "$@"); }
id "$desktop_user"
p11() { as_user pkcs11-tool --module "$module" "$@"; }
# OpenSSL checks a signature with the public key that the client (p11 or bank) reads from
# the token by its id.
verify_signature() {
  local client=$1 id=$2 data=$3 signature=$4
  "$client" --read-object --type pubkey --id "$id" -o "$home/public-$id.der"
  openssl pkey -pubin -inform DER -in "$home/public-$id.der" -out "$run/public-$id.pem"
  openssl dgst -sha256 -verify "$run/public-$id.pem" -signature "$signature" "$data"
}

step "Slots (pkcs11-tool -L)"
p11 -L

step "Token information (pkcs11-tool -T)"
p11 -T

step "Logging in and generating an RSA 2048 key pair on the card"
p11 --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 01 --label "demo key"

step "Objects on the token"
p11 --login --pin "$user_pin" -O

step "Signing a file with SHA256-RSA-PKCS on the card"
home=$run/home
as_user sh -c "echo 'Pay 100.00 to account 12-3456-7890' > '$home/message.txt'"
p11 --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id 01 -i "$home/message.txt" -o "$home/message.sig"
echo "signature: $(stat -c %s "$home/message.sig") bytes"

step "Verifying the signature with OpenSSL"
verify_signature p11 01 "$home/message.txt" "$home/message.sig"

step "GnuTLS's p11tool finds the token through p11-kit, with no module named"
as_user p11tool --list-tokens

step "The bank token: a simulated USB bus with the bank token on it (run as $desktop_user; the module's build for that bus, $usbsim_module, is the demo's only: it is not installed)"
# The bus's socket lives in a directory of the user's own.
install -d -m 700 -o "$desktop_user" -g "$desktop_user" "$build/usbsim"
install -m 600 -o "$desktop_user" -g "$desktop_user" /dev/null "$run/usb.log"
setpriv --reuid="$desktop_uid" --regid="$(id -g "$desktop_user")" --init-groups env HOME="$run/home" \
  "$bus" --settings "$settings" --log "$run/usb.log" &
bus_pid=$!
for _ in $(seq 100); do
  as_user "$bus" ctl ping >/dev/null 2>&1 && break
  sleep 0.1
done
as_user "$bus" ctl plug 0713 "$bank_location" --serial "$bank_serial"
bank() { as_user pkcs11-tool --module "$usbsim_module" --token-label "Bank token" "$@"; }

step "The bank token is blank: formatting it through the vendor interface (found by its serial number $bank_serial)"
as_user "$build/tools/formattoken/talmor-format" --module "$usbsim_module" --label "Bank token" \
  --so-pin "$so_pin" --user-pin "$user_pin" --serial "$bank_serial"
bank -T

step "Logging in and generating an RSA 2048 key pair on the bank token"
bank --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 02 --label "bank key"

step "Signing a transaction text on the bank token: it goes to the token whole, in chunks of 200 bytes"
as_user sh -c "cat > '$home/transfer.xml'" <<'XML'
<?xml version="1.0" encoding="UTF-8"?><T><D><M><k>Payee</k><v>Harbour Supplies Ltd</v></M><M><k>Account</k><v>DE44 5001 0517 5407 3249 31</v></M><M><k>Amount</k><v>1250.00 EUR</v></M><M><k>Reference</k><v>Invoice 2026-0417</v></M></D></T>
XML
echo "transaction text: $(stat -c %s "$home/transfer.xml") bytes"
bank --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id 02 -i "$home/transfer.xml" -o "$home/transfer.sig" &
signer=$!
for _ in $(seq 600); do
  as_user "$bus" ctl button "$bank_location" waiting 2>/dev/null && break
  sleep 0.1
done
echo "The token waits for its OK button. Its display shows the text as it came (the simulator's log):"
grep -o 'display: .*' "$run/usb.log"
echo "Pressing the token's OK button through the bus's control"
as_user "$bus" ctl button "$bank_location" press
wait "$signer"
echo "signature: $(stat -c %s "$home/transfer.sig") bytes"

step "Verifying the bank token's signature with OpenSSL"
verify_signature bank 02 "$home/transfer.xml" "$home/transfer.sig"

step "Done: stopping the simulators and pcscd"
