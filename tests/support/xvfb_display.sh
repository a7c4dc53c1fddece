# Sourced by the *.xvfb.test.sh scripts: takes the display of the suite's virtual X server
# (the xvfb fixture's) so the script's windows are drawn there.
: "${TALMOR_BUILD:?TALMOR_BUILD names the build directory}"
DISPLAY=$(cat "$TALMOR_BUILD/xvfb/display" 2>/dev/null) || { echo "FAIL: no virtual X server (run through ctest)" >&2; exit 1; }
export DISPLAY
export QT_QPA_PLATFORM=xcb
# The server with a window manager (openbox), for scripts that need one.
TALMOR_TEST_WM_DISPLAY=$(cat "$TALMOR_BUILD/xvfb/wm-display" 2>/dev/null) || true
export TALMOR_TEST_WM_DISPLAY
