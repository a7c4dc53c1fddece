#!/usr/bin/env bash
# Refuses an #include in the module's sources that climbs out of its folder with "../".
# Each layer of the module is compiled against an include root that shows only the
# folders it may use (module/CMakeLists.txt); a quoted include is looked up first beside
# the including file, so a path that climbs from there ("../bank/CTokenh5kPlov.h" in
# tokens/card/) would pass that wall by. Includes name their header by its path from the
# module's folder ("tokens/bank/CTokenh5kPlov.h"), and the include root decides.
#   check-module-includes.sh ROOT FILE...   FILE paths are shown relative to ROOT
set -euo pipefail
root=${1%/}; shift

climbing='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*/)?\.\.[/\\]'
# grep: 0 found, 1 none, 2 a file it could not read (a failure of the check itself).
found=0
matches=$(grep -nHE "$climbing" -- "$@") || found=$?
[ "$found" -le 1 ] || exit 2
[ "$found" -eq 0 ] || exit 0
while IFS=: read -r file line text; do
  text=${text#"${text%%[![:space:]]*}"}
  echo "${file#"$root"/}:$line: error: $text climbs out of its folder;" \
    "include the header by its path from module/, if this layer may see it" >&2
done <<<"$matches"
exit 1
