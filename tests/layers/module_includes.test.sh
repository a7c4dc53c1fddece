#!/usr/bin/env bash
# The walls between the module's layers hold for every form of include: one that climbs
# out of its folder with "../" (which the compiler looks up beside the including file,
# past the layer's include root) is refused, in the module's own sources and in a card
# source given such an include, and every layer of the build ran the check.
set -euo pipefail
: "${TALMOR_BUILD:?}" "${TALMOR_SOURCE:?}"
check=$TALMOR_SOURCE/scripts/check-module-includes.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mapfile -t sources < <(find "$TALMOR_SOURCE/module" -name '*.h' -o -name '*.cpp')
[ "${#sources[@]}" -gt 0 ] || fail "no module sources found"
bash "$check" "$TALMOR_SOURCE" "${sources[@]}" || fail "the module's sources hold a climbing include"

# A card source with one more include after its own (line 1 is its header's include).
card=$TALMOR_SOURCE/module/tokens/card/CToken5815.cpp
mkdir -p "$work/module/tokens/card"
with_include() {
  local copy=$work/module/tokens/card/CToken5815.cpp
  { head -n 1 "$card"; printf '%s\n' "$1"; tail -n +2 "$card"; } >"$copy"
  echo "$copy"
}

refused=(
  '#include "../bank/CTokenh5kPlov.h"'
  '#include "../../slots/CSlot.h"'
  '  #  include <../bank/CTokenh5kPlov.h>'
  '#include "tokens/../tokens/bank/CTokenh5kPlov.h"'
)
for include in "${refused[@]}"; do
  copy=$(with_include "$include")
  if bash "$check" "$work" "$copy" 2>"$work/err"; then fail "accepted: $include"; fi
  grep -qF "module/tokens/card/CToken5815.cpp:2: error: ${include#"${include%%[! ]*}"} climbs out of its folder" \
    "$work/err" || { cat "$work/err"; fail "no error naming the file, line and include for: $include"; }
done

accepted=(
  '#include "tokens/bank/CTokenh5kPlov.h"'
  '// the bank family (../bank/) is not this layer'"'"'s to include'
  '#include "tokens/card/x..h"'
)
for include in "${accepted[@]}"; do
  copy=$(with_include "$include")
  bash "$check" "$work" "$copy" || fail "refused: $include"
done

# Each layer's include root has its check beside it, done by the build.
layers=0
for root in "$TALMOR_BUILD"/module/layers/*/; do
  layer=$(basename "$root")
  [ -e "$TALMOR_BUILD/module/layers/$layer.includes-checked" ] || fail "the build did not check the includes of $layer"
  layers=$((layers + 1))
done
[ "$layers" -gt 0 ] || fail "no layer include roots in $TALMOR_BUILD/module/layers"
echo "ok: $layers layers checked, ${#refused[@]} climbing includes refused"
