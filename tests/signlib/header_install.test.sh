#!/usr/bin/env bash
# The installed libTALMOR.h in a C program of a bank's application: it compiles on its own
# (no include path but the install's, strict C99 and C11, warnings as errors), the program
# links against the installed library, and the header's types are PKCS#11's.
set -euo pipefail
: "${TALMOR_BUILD:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DESTDIR=$work/root LD_PRELOAD= cmake --install "$TALMOR_BUILD" --prefix /usr/local >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "the install step failed"; }
include=$work/root/usr/local/include
lib=$work/root/usr/local/lib
[ -f "$include/libTALMOR.h" ] || fail "libTALMOR.h is not installed"
[ -f "$lib/libTALMOR.so" ] || fail "libTALMOR.so is not installed"

cat >"$work/sign.c" <<'PROGRAM'
#include <libTALMOR.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  CK_SLOT_ID* tokens = NULL;
  CK_TOKEN_INFO* info;
  int count;
  unsigned char sig[512];
  int sigLen = (int)sizeof sig;
  static const unsigned char data[] = "transfer CNY 128,500.00 to 6222 0212 3456 7890 1234 567";
  if (SM_initialize(NULL) != 1) return 2;
  count = SM_getTokenCtx(&tokens, 0);
  if (count > 0) {
    info = SM_name(&tokens[0]);
    if (info != NULL) printf("%.32s\n", (const char*)info->label);
    SM_setTokenActiveCertificate(&tokens[0], 0);
    SM_sign(&tokens[0], data, (int)sizeof data - 1, 64, sig, &sigLen);
    SM_freeTokenCtx(&tokens[0]);
  }
  free(tokens);
  SM_uninitialize(NULL);
  return get_func_list() == NULL ? 0 : 1;
}
PROGRAM

for std in c99 c11; do
  # A clean environment: no include path the build knows of.
  env -i PATH=/usr/bin:/bin cc -std=$std -pedantic -Wall -Wextra -Werror -I"$include" -c "$work/sign.c" \
    -o "$work/sign-$std.o" 2>"$work/cc-$std.log" || { cat "$work/cc-$std.log"; fail "libTALMOR.h does not compile in $std"; }
done
env -i PATH=/usr/bin:/bin cc "$work/sign-c99.o" -L"$lib" -lTALMOR -o "$work/sign" 2>"$work/ld.log" ||
  { cat "$work/ld.log"; fail "a program does not link against the installed libTALMOR"; }
nm -D --undefined-only "$work/sign" | grep -q ' SM_sign$' || fail "the program does not call the library's SM_sign"

# The header alone, and after PKCS#11's own header: one set of types, no clash.
printf '#include <libTALMOR.h>\nint f(CK_SLOT_ID* s) { return SM_getTokenCertificateNumber(s); }\n' >"$work/alone.c"
printf '#include <p11-kit-1/p11-kit/pkcs11.h>\n#include <libTALMOR.h>\nCK_RV g(void) { return CKR_OK; }\n' >"$work/both.c"
for file in alone both; do
  env -i PATH=/usr/bin:/bin cc -std=c99 -pedantic -Wall -Werror -I"$include" -c "$work/$file.c" -o "$work/$file.o" \
    2>"$work/$file.log" || { cat "$work/$file.log"; fail "$file.c does not compile"; }
done
echo "libTALMOR.h compiles alone"
