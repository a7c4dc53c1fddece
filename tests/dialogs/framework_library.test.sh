#!/usr/bin/env bash
# The dialog framework library as applications link it: the Frm functions are its
# whole exported surface, and no GUI toolkit comes in with it.
set -euo pipefail
lib="$TALMOR_BUILD/dialogs/libBR_ROZeroz_TM.so"
[ -f "$lib" ] || { echo "FAIL: $lib is missing" >&2; exit 1; }
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TW]$/ {print $3}' | sort | tr '\n' ' ')
wanted="FrmAlert FrmChangeUPin FrmCloseWindow FrmPressConfirm FrmSetPin FrmSetTokenName FrmTransInfo FrmVerifyPin FrmWaitControll "
[ "$exported" = "$wanted" ] || { echo "FAIL: exports: $exported" >&2; exit 1; }
if ldd "$lib" | grep -i -E 'libQt|libxcb|libX11'; then
  echo "FAIL: a GUI toolkit among the dependencies" >&2
  exit 1
fi
echo "ok: $exported"
