#!/usr/bin/env bash
# The install step's settings file: a new installation gets the shipped file; over an
# older installation's file (edited for its deployment, without the keys later versions
# read) the install adds exactly the missing keys with their shipped values, keeps every
# value, line, the owner and the mode, follows a link to the file, and a second install
# changes nothing.
set -euo pipefail
: "${TALMOR_BUILD:?}" "${TALMOR_SOURCE:?}"
shipped=$TALMOR_SOURCE/etc/talmor.conf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

install_to() { DESTDIR=$1 LD_PRELOAD= cmake --install "$TALMOR_BUILD" --prefix /usr/local >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "the install step failed"; }; }

# A setting as the module reads it: sections and keys trimmed and matched without regard
# to letter case, '#' and ';' lines skipped, the last value of a key wins.
setting() {
  awk -v want_section="$(tr '[:upper:]' '[:lower:]' <<<"$1")" -v want_key="$(tr '[:upper:]' '[:lower:]' <<<"$2")" '
    function trim(s) { sub(/^[ \t\r]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
    { line = trim($0) }
    line == "" || line ~ /^[#;]/ { next }
    line ~ /^\[/ { if (index(line, "]")) section = tolower(trim(substr(line, 2, index(line, "]") - 2))); next }
    index(line, "=") {
      if (section == want_section && tolower(trim(substr(line, 1, index(line, "=") - 1))) == want_key) {
        value = trim(substr(line, index(line, "=") + 1)); found = 1
      }
    }
    END { if (found) print value; else exit 1 }' "$3"
}

# Every section and key of the shipped file, one "section key" a line.
shipped_keys() {
  awk 'function trim(s) { sub(/^[ \t\r]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
    { line = trim($0) }
    line == "" || line ~ /^[#;]/ { next }
    line ~ /^\[/ { section = trim(substr(line, 2, index(line, "]") - 2)); next }
    index(line, "=") { print section, trim(substr(line, 1, index(line, "=") - 1)) }' "$shipped"
}

# --- A new installation ----------------------------------------------------------------
install_to "$work/fresh"
conf=$work/fresh/usr/local/etc/talmor.conf
cmp -s "$conf" "$shipped" || fail "a new installation's settings differ from the shipped ones"
[ "$(stat -c '%a' "$conf")" = 644 ] || fail "a new settings file is $(stat -c '%a' "$conf")"

# --- Over an older installation's file ---------------------------------------------------
# The older file: sections [banktoken], [manager] and [helper] missing (added by later
# versions), a key dropped from the middle of [token5815], values edited for the
# deployment (one with its key written in other letters), a comment of the deployment.
stage=$work/older
conf=$stage/usr/local/etc/talmor.conf
mkdir -p "$(dirname "$conf")"
awk '/^\[(banktoken|manager|helper)\]/ { skip = 1; next } /^\[/ { skip = 0 } !skip' "$shipped" |
  grep -v '^fs_creation_key' |
  sed -e 's/^transport_key = .*/transport_key = 0f1e2d3c4b5a69788796a5b4c3d2e1f0/' \
      -e 's/^vendor_id = .*/Vendor_ID = 0x1A2B/' \
      -e 's|^allowed_origins =.*|allowed_origins = https://ebank.example.cn https://ebank.example.cn:8443|' >"$conf"
echo "# Edited for the Shenzhen branch deployment, 2024-05-17 09:41:07 (深圳分行)" >>"$conf"
cp "$conf" "$work/older.conf"
chmod 640 "$conf"
owner=$(id -u):$(id -g)
if [ "$(id -u)" -eq 0 ]; then
  owner=4321:4321  # an owner other than the installer
  chown "$owner" "$conf"
fi
for key in factory_default_pin fs_creation_key device_auth_modulus; do
  ! grep -q "^$key" "$conf" || fail "the older file already has $key"
done

install_to "$stage"
[ "$(stat -c '%a %u:%g' "$conf")" = "640 $owner" ] || fail "owner and mode became $(stat -c '%a %u:%g' "$conf")"
# Every line of the older file is still there, in its order: the install only added.
if diff "$work/older.conf" "$conf" | grep -q '^[0-9,]*[cd]'; then
  diff "$work/older.conf" "$conf" >&2 || true
  fail "the install changed or removed lines of the older file"
fi
while read -r section key; do
  got=$(setting "$section" "$key" "$conf") || fail "[$section] $key is missing after the install"
  case "$section/$key" in
    token5815/transport_key) want=0f1e2d3c4b5a69788796a5b4c3d2e1f0 ;;
    usb/vendor_id) want=0x1A2B ;;
    plugin/allowed_origins) want="https://ebank.example.cn https://ebank.example.cn:8443" ;;
    *) want=$(setting "$section" "$key" "$shipped") ;;
  esac
  [ "$got" = "$want" ] || fail "[$section] $key is '$got', not '$want'"
done < <(shipped_keys)
[ "$(setting manager factory_default_pin "$conf")" = 907153 ] || fail "the manager's factory PIN was not added"
# The added key went into its own section, with the comment that explains it.
awk '/^\[token5815\]/ { s = 1; next } /^\[/ { s = 0 } s' "$conf" | grep -q '^fs_creation_key = ' ||
  fail "fs_creation_key was not added to [token5815]"
grep -B1 '^factory_default_pin' "$conf" | grep -q '^# sends it as the old PIN' ||
  fail "the factory PIN came without its comment"
[ "$(grep -ci '^vendor_id' "$conf")" = 1 ] || fail "a key written in other letters was added again"

# A second install finds nothing missing and leaves the file as it is.
cp "$conf" "$work/merged.conf"
inode=$(stat -c '%i' "$conf")
install_to "$stage"
cmp -s "$conf" "$work/merged.conf" || fail "a second install changed the file"
[ "$(stat -c '%i' "$conf")" = "$inode" ] || fail "a second install replaced the file"

# --- An installed name that is a link ---------------------------------------------------
stage=$work/linked
conf=$stage/usr/local/etc/talmor.conf
mkdir -p "$(dirname "$conf")" "$work/elsewhere"
grep -v '^factory_default_pin' "$shipped" >"$work/elsewhere/talmor.conf"
chmod 644 "$work/elsewhere/talmor.conf"
ln -s "$work/elsewhere/talmor.conf" "$conf"
install_to "$stage"
[ -L "$conf" ] || fail "the link was replaced by a file"
[ "$(setting manager factory_default_pin "$work/elsewhere/talmor.conf")" = 907153 ] ||
  fail "the linked file did not gain the missing key"
echo "settings install: ok"
