#!/usr/bin/env bash
# The simulator's card in a virtual reader of a real pcscd: OpenSC's opensc-tool sees the
# reader, reads the ATR, gets answers to commands (the firmware read goes through its
# 6C16 retry), and the card leaves and comes back on the simulator's signals.
#
# Under ctest the shared pcscd fixture is running (PCSCD_DIR). Run by hand, the script
# starts a pcscd of its own on a free port, under a lock, and stops it again; it never
# touches a pcscd it did not start.
export TALMOR_SOURCE=${TALMOR_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$TALMOR_SOURCE/tests/support/sim_reader.sh"

sim_reader_setup
sim_start "$SIM_WORK/card.state"

listing=$(client "listing the readers" opensc-tool -l)
grep -q 'BR xCask5815Auto' <<<"$listing" || fail "the virtual reader is not listed: $listing"
atr=$(client "reading the ATR" opensc-tool -r 0 -a)
[ "$atr" = "3b:0f:00:65:46:53:05:17:03:05:71:df:00:00:00:00:00" ] || fail "wrong ATR: $atr"

answers=$(client "sending commands" opensc-tool -r 0 -s "80 EA 00 00 08" -s "80 FC 03 00 11" -s "80 FC 02 00 04")
echo "$answers"
grep -q "58 15 C0 DE 00 00 00 42" <<<"$answers" || fail "serial number not answered"
grep -q "51 4D 43 4F 53 2D 56 02 05" <<<"$answers" || fail "firmware information not answered"
grep -q "42 52 54 4D" <<<"$answers" || fail "customer code not answered"
[ "$(grep -c 'SW1=0x90, SW2=0x00' <<<"$answers")" -eq 3 ] || fail "not every command succeeded"
grep -q "< 6C16" "$SIM_WORK/sim.log" || fail "the short firmware read was not answered with 6C16"

sim_remove
sim_insert
answer=$(client "a command after reinsertion" opensc-tool -r 0 -s "80 EA 00 00 08")
grep -q "58 15 C0 DE 00 00 00 42" <<<"$answer" || fail "no answer after reinsertion: $answer"

grep -q "80 EA 00 00 Le=8" "$SIM_WORK/sim.log" || fail "commands are not logged"
echo "vpcd: the card answers through pcscd"
