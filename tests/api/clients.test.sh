#!/usr/bin/env bash
# The built module through real clients: its export table, OpenSC's pkcs11-tool and
# NSS's modutil (which initialises, finalises and unloads it).
set -euo pipefail
module=${TALMOR_MODULE:?}
source_dir=${TALMOR_SOURCE:?}
export LD_PRELOAD=${TALMOR_PRELOAD:-}
export ASAN_OPTIONS=detect_leaks=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CLIENT_WORK=$work
source "$source_dir/tests/support/client_run.sh"
fail() {
  echo "FAIL: $*" >&2
  failed_client_output
  exit 1
}

# Exports: nothing beyond the version script's list, and every C_ function of it.
grep -oE '^\s+[CE]_[A-Za-z]+;' "$source_dir/module/api/ModuleExports.version" | tr -d ' ;\t' | sort > "$work/allowed"
exported=$(LD_PRELOAD= client "listing the exports" nm -D --defined-only "$module")
awk '{print $3}' <<<"$exported" | grep -v '^$' | sort > "$work/exported"
extra=$(comm -13 "$work/allowed" "$work/exported")
[ -z "$extra" ] || fail "unexpected exports: $extra"
missing=$(comm -23 "$work/allowed" "$work/exported" | grep '^C_' || true)
[ -z "$missing" ] || fail "missing exports: $missing"
[ "$(grep -c '^C_' "$work/exported")" -eq 68 ] || fail "expected 68 C_ functions"

info=$(pkcs11-tool --module "$module" -I 2>&1 || true)
echo "$info"
grep -q '^Cryptoki version 2.20' <<<"$info" || fail "cryptoki version"
grep -q '^Manufacturer     Brendal Technologies Co., Ltd.' <<<"$info" || fail "manufacturer"
grep -q '^Library          Quillmark PKCS#11 Library. (ver 1.20)' <<<"$info" || fail "library"
# With no token pkcs11-tool reports "No slots." and exits 1; anything else is a failure.
rc=0; pkcs11-tool --module "$module" -L || rc=$?
[ "$rc" -le 1 ] || fail "pkcs11-tool -L ended with $rc"

mkdir "$work/nssdb"
run_client "making the NSS database" modutil -dbdir "sql:$work/nssdb" -create -force
run_client "adding the module to NSS" modutil -dbdir "sql:$work/nssdb" -add talmor -libfile "$module" -force
# modutil exits non-zero when a listed token cannot be described (another test's reader
# may be mid-change); only a crash counts against the module here.
rc=0; listing=$(modutil -dbdir "sql:$work/nssdb" -list talmor 2>&1) || rc=$?
echo "$listing"
[ "$rc" -lt 128 ] || fail "modutil ended with signal $((rc - 128))"
grep -q 'Quillmark PKCS#11 Library' <<<"$listing" || fail "NSS does not see the library"
echo "clients: ok"
