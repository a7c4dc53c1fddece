#!/usr/bin/env bash
# pcscd.sh start DIR | stop DIR
# Runs a pcscd whose readers are vpcd's virtual readers, named like the first token
# family's readers: "BR xCask5815Auto 00 00" on vpcd's port (35963, or VPCD_PORT) and
# "BR xCask5815Auto 00 01" on the next port (vpcd serves two readers from one line of
# reader.conf). The token simulator plugs its card into a reader through its port; two
# simulators make two tokens. pcscd's socket is system-wide, so one instance serves
# every test that needs it.
set -euo pipefail
source "$(dirname "$0")/service-process.sh"
action=$1 dir=$2
port=${VPCD_PORT:-35963}
pidfile="$dir/pcscd.pid"
driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so

running() { [ -f "$pidfile" ] && process_alive "$(cat "$pidfile")"; }

case "$action" in
  start)
    mkdir -p "$dir/reader.conf.d"
    running && exit 0
    # A system pcscd started by systemd (socket activation) holds the one PC/SC socket:
    # pause it while ours runs and bring it back at stop. In the suite's own namespaces
    # (scripts/test.sh) the machine's pcscd is out of sight and stays as it is.
    if [ "${TALMOR_TEST_NAMESPACE:-}" != private ] && command -v systemctl >/dev/null && systemctl is-active --quiet pcscd.socket pcscd.service 2>/dev/null; then
      systemctl stop pcscd.socket pcscd.service && touch "$dir/restart-system-pcscd"
    fi
    if pcscd_in_this_namespace; then
      echo "another pcscd is running (not started here); stop it first" >&2
      exit 1
    fi
    [ -e "$driver" ] || { echo "vpcd driver missing: $driver" >&2; exit 1; }
    printf 'FRIENDLYNAME "BR xCask5815Auto"\nDEVICENAME /dev/null:0x%X\nLIBPATH %s\nCHANNELID 0x%X\n' \
      "$port" "$driver" "$port" > "$dir/reader.conf.d/talmor-vpcd"
    pcscd -f -c "$dir/reader.conf.d" > "$dir/pcscd.log" 2>&1 &
    echo $! > "$pidfile"
    # Ready once the reader shows up (vpcd lists it even before a card connects).
    for _ in $(seq 100); do
      if [ -S /run/pcscd/pcscd.comm ] && LD_PRELOAD= timeout 2 pcsc_scan -r 2>/dev/null | grep -q 'BR xCask5815Auto'; then
        exit 0
      fi
      sleep 0.1
    done
    echo "pcscd did not come up; its log:" >&2
    cat "$dir/pcscd.log" >&2
    exit 1
    ;;
  stop)
    if running; then stop_process "$(cat "$pidfile")"; fi
    rm -f "$pidfile"
    if [ -f "$dir/restart-system-pcscd" ]; then
      rm -f "$dir/restart-system-pcscd"
      systemctl start pcscd.socket || true
    fi
    ;;
esac
