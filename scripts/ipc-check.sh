#!/usr/bin/env bash
# ipc-check.sh snapshot FILE   - records the System V objects that exist now
# ipc-check.sh verify FILE OBJECTS_PROGRAM
#   removes the module's own objects (the "sem ID" / "shm ID" lines OBJECTS_PROGRAM
#   prints from the user's records) made since the snapshot, and fails when anything
#   else of this user was left behind: an object nobody's record names is a leak.
set -euo pipefail

list_objects() {
  # "kind key id" for every semaphore set and segment of this user
  local uid; uid=$(id -u)
  awk -v uid="$uid" 'NR > 1 && $5 == uid { printf "sem %08x %s\n", $1 < 0 ? $1 + 4294967296 : $1, $2 }' /proc/sysvipc/sem
  awk -v uid="$uid" 'NR > 1 && $8 == uid { printf "shm %08x %s\n", $1 < 0 ? $1 + 4294967296 : $1, $2 }' /proc/sysvipc/shm
}

case "$1" in
  snapshot)
    list_objects > "$2"
    ;;
  verify)
    snapshot=$2 objects_program=$3
    known=$("$objects_program")
    leftover=0
    while read -r kind key id; do
      grep -qx "$kind $key $id" "$snapshot" && continue
      if grep -qx "$kind $id" <<<"$known"; then
        ipcrm "-$([ "$kind" = sem ] && echo s || echo m)" "$id" 2>/dev/null || true
      else
        echo "left behind by the tests: $kind key 0x$key id $id" >&2
        leftover=1
      fi
    done < <(list_objects)
    exit $leftover
    ;;
esac
