#!/usr/bin/env bash
# The virtual X server of the suite answers on the display its fixture hands out.
set -euo pipefail
source "$TALMOR_SOURCE/tests/support/xvfb_display.sh"
geometry=$(xdotool getdisplaygeometry) || { echo "FAIL: no answer from $DISPLAY" >&2; exit 1; }
[ "$geometry" = "1280 1024" ] || { echo "FAIL: unexpected screen $geometry on $DISPLAY" >&2; exit 1; }
