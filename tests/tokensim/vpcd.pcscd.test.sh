#!/usr/bin/env bash
# The simulator's card in a virtual reader of a real pcscd: OpenSC's opensc-tool sees the
# reader, reads the ATR, gets answers to commands (the firmware read goes through its
# 6C16 retry), and the card leaves and comes back on the simulator's signals.
#
# Under ctest the shared pcscd fixture is running (PCSCD_DIR). Run by hand, the script
# starts a pcscd of its own on a free port, under a lock, and stops it again; it never
# touches a pcscd it did not start.
set -euo pipefail
build=${TALMOR_BUILD:?TALMOR_BUILD names the build directory}
source_dir=${TALMOR_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
sim="$build/tools/tokensim/tokensim"
work=$(mktemp -d /tmp/tokensim-vpcd-XXXXXX)
sim_pid="" own_pcscd=""

cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "$own_pcscd" ]; then bash "$source_dir/scripts/pcscd.sh" stop "$own_pcscd" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/sim.log" ] && { echo "--- simulator log" >&2; tail -40 "$work/sim.log" >&2; }
  exit 1
}

pcscd_dir=${PCSCD_DIR:-}
if [ -z "$pcscd_dir" ] || ! { [ -f "$pcscd_dir/pcscd.pid" ] && kill -0 "$(cat "$pcscd_dir/pcscd.pid")" 2>/dev/null; }; then
  exec 9>/tmp/talmor-pcscd.lock
  flock -w 120 9 || fail "the pcscd lock stayed taken"
  if pgrep -x pcscd >/dev/null; then
    echo "SKIPPED: a pcscd that this script did not start is running" >&2
    exit 77
  fi
  port=""
  for candidate in $(shuf -i 36100-36900 -n 20); do
    if ! ss -Htln "sport = :$candidate" | grep -q . && ! ss -Htln "sport = :$((candidate + 1))" | grep -q .; then
      port=$candidate
      break
    fi
  done
  [ -n "$port" ] || fail "no free port for the virtual reader"
  own_pcscd="$work/pcscd"
  VPCD_PORT=$port bash "$source_dir/scripts/pcscd.sh" start "$own_pcscd" || fail "pcscd did not start"
  pcscd_dir=$own_pcscd
fi
port=$(( $(awk '/^CHANNELID/ {print $2}' "$pcscd_dir"/reader.conf.d/*) ))

"$sim" --port "$port" --settings "$build/etc/talmor.conf" --state "$work/card.state" \
  --log "$work/sim.log" --serial 5815C0DE00000042 &
sim_pid=$!

card_atr() { opensc-tool -r 0 -a 2>/dev/null | grep -io '^3b:[0-9a-f:]*' || true; }
wait_for() {  # wait_for present|absent
  for _ in $(seq 100); do
    atr=$(card_atr)
    if [ "$1" = present ] && [ -n "$atr" ]; then return 0; fi
    if [ "$1" = absent ] && [ -z "$atr" ]; then return 0; fi
    sleep 0.1
  done
  return 1
}

opensc-tool -l | grep -q 'BR xCask5815Auto' || fail "the virtual reader is not listed"
wait_for present || fail "the card did not show up in the reader"
[ "$(card_atr)" = "3b:0f:00:65:46:53:05:17:03:05:71:df:00:00:00:00:00" ] || fail "wrong ATR: $(card_atr)"

answers=$(opensc-tool -r 0 -s "80 EA 00 00 08" -s "80 FC 03 00 11" -s "80 FC 02 00 04" 2>&1)
echo "$answers"
grep -q "58 15 C0 DE 00 00 00 42" <<<"$answers" || fail "serial number not answered"
grep -q "51 4D 43 4F 53 2D 56 02 05" <<<"$answers" || fail "firmware information not answered"
grep -q "42 52 54 4D" <<<"$answers" || fail "customer code not answered"
[ "$(grep -c 'SW1=0x90, SW2=0x00' <<<"$answers")" -eq 3 ] || fail "not every command succeeded"
grep -q "< 6C16" "$work/sim.log" || fail "the short firmware read was not answered with 6C16"

kill -USR1 "$sim_pid"
wait_for absent || fail "the card was not removed"
kill -USR2 "$sim_pid"
wait_for present || fail "the card did not come back"
opensc-tool -r 0 -s "80 EA 00 00 08" | grep -q "58 15 C0 DE 00 00 00 42" || fail "no answer after reinsertion"

grep -q "80 EA 00 00 Le=8" "$work/sim.log" || fail "commands are not logged"
echo "vpcd: the card answers through pcscd"
