#!/usr/bin/env bash
# The module as a desktop user gets it. The install step's layout first: the settings
# file owned by root and readable by everyone (also when an earlier install left it
# owner-only), the module registered with p11-kit. Then, as a throwaway unprivileged
# user, the demo's client steps with pkcs11-tool (slots, login, an RSA key pair on the
# card, a signature that OpenSSL verifies) and GnuTLS's p11tool finding the token through
# p11-kit without being told the module. The user and what it left behind (its IPC
# objects and FIFO directory) are removed at the end.
set -euo pipefail
: "${TALMOR_MODULE:?TALMOR_MODULE names the module}"
source "$TALMOR_SOURCE/tests/support/sim_reader.sh"
export LD_PRELOAD=${TALMOR_PRELOAD:-}
export ASAN_OPTIONS=detect_leaks=0

if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null; then
  echo "SKIPPED: making a throwaway user needs root and useradd"
  exit 77
fi
user_pin=12345678
work=$SIM_WORK

# --- The install step -----------------------------------------------------------------
stage=$work/stage
install_to_stage() { DESTDIR=$stage LD_PRELOAD= cmake --install "$TALMOR_BUILD" --prefix /usr/local >/dev/null; }
run_client "the install step failed" install_to_stage
conf=$stage/usr/local/etc/talmor.conf
[ "$(stat -c '%a %U' "$conf")" = "644 root" ] || fail "settings installed as $(stat -c '%a %U' "$conf")"
cmp -s "$conf" "$TALMOR_SOURCE/etc/talmor.conf" || fail "the installed settings differ from the shipped ones"
# An edited file from an earlier, owner-only install keeps its text and becomes readable.
chmod 600 "$conf"
echo "# edited for the deployment" >>"$conf"
run_client "the second install failed" install_to_stage
[ "$(stat -c '%a' "$conf")" = 644 ] || fail "an earlier owner-only settings file stays $(stat -c '%a' "$conf")"
tail -1 "$conf" | grep -qx "# edited for the deployment" || fail "the install overwrote an edited settings file"
registration=$stage/etc/pkcs11/modules/talmor.module
[ -f "$registration" ] || fail "no p11-kit registration in /etc/pkcs11/modules"
grep -qx "module: $TALMOR_MODULE" "$registration" || fail "the registration names another module: $(cat "$registration")"
echo "install layout: ok"

# --- A throwaway desktop user ----------------------------------------------------------
user=talmor-t$$
home=$(mktemp -d /tmp/talmor-home-XXXXXX)
uid=""
remove_user() {
  if [ -n "$uid" ]; then
    # What the module made for this user: System V objects and the FIFO directory.
    for kind in sem shm; do
      awk -v uid="$uid" -v col="$([ $kind = sem ] && echo 5 || echo 8)" 'NR > 1 && $col == uid {print $2}' \
        /proc/sysvipc/$kind | while read -r id; do ipcrm "-$([ $kind = sem ] && echo s || echo m)" "$id" || true; done
    done
    rm -rf "$TALMOR_BUILD/fifo/$uid"
  fi
  userdel "$user" 2>/dev/null || true
  rm -rf "$home"
}
trap 'remove_user; sim_cleanup' EXIT
useradd --no-create-home --home-dir "$home" --shell /usr/sbin/nologin --user-group "$user" ||
  fail "useradd $user failed"
uid=$(id -u "$user")
# p11-kit reads a user's own registrations (never root's): the installed file goes there.
mkdir -p "$home/.config/pkcs11/modules"
cp "$registration" "$home/.config/pkcs11/modules/"
chown -R "$user:$user" "$home"
as_user() { (cd "$home" && setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups env HOME="$home" "$@"); }
p11() { as_user pkcs11-tool --module "$TALMOR_MODULE" "$@"; }

sim_reader_setup
sim_start "$work/card.state"
run_client "the blank card was not formatted" "$TALMOR_BUILD/tools/formattoken/talmor-format" \
  --module "$TALMOR_MODULE" --label "desktop user" --so-pin 11223344 --user-pin "$user_pin"

as_user test -r "$TALMOR_BUILD/etc/talmor.conf" || fail "the user cannot read the settings"
slots=$(p11 -L 2>&1) || fail "pkcs11-tool -L as $user: $slots"
grep -q "token label *: desktop user" <<<"$slots" || fail "the user does not see the token: $slots"
run_client "key pair generation as $user" \
  p11 --login --pin "$user_pin" --keypairgen --key-type rsa:1024 --id 01 --label "desktop key"
echo "Pay 100.00 to account 12-3456-7890" >"$home/message.txt"
chmod 644 "$home/message.txt"
run_client "signing as $user" \
  p11 --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id 01 -i "$home/message.txt" -o "$home/message.sig"
run_client "reading the public key" p11 --read-object --type pubkey --id 01 -o "$home/public.der"
run_client "public key" openssl pkey -pubin -inform DER -in "$home/public.der" -out "$work/public.pem"
run_client "OpenSSL refuses the signature made as $user" \
  openssl dgst -sha256 -verify "$work/public.pem" -signature "$home/message.sig" "$home/message.txt"
echo "client steps as $user: ok"

# GnuTLS through p11-kit: no module named anywhere on the command line. With the sanitizer
# runtime preloaded, p11tool hangs in p11-kit's exit handler whatever modules it loads,
# so a sanitizer build leaves this part out.
if [ -n "${TALMOR_PRELOAD:-}" ]; then
  echo "p11tool through p11-kit: not run with the sanitizer runtime preloaded"
  exit 0
fi
tokens=$(as_user p11tool --list-tokens 2>&1) || fail "p11tool --list-tokens: $tokens"
echo "$tokens"
grep -q "Label: desktop user" <<<"$tokens" || fail "p11tool does not list the token"
url=$(grep -o 'pkcs11:[^ ]*token=desktop%20user[^ ]*' <<<"$tokens" | head -1)
objects=$(as_user p11tool --list-all "$url" 2>&1) || fail "p11tool --list-all: $objects"
grep -q "Label: desktop key" <<<"$objects" || fail "p11tool does not list the key: $objects"
echo "p11tool through p11-kit: ok"
