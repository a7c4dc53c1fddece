"""The token on the simulated USB bus (at USB_LOCATION, serial USB_SERIAL) through the test
build of the module:
    format   formats it through the vendor list (E_FormatToken) with the test PINs
    events   its removal and its return wake C_WaitForSlotEvent in a second process: this
             process loads the module first and so runs the device monitor, and the second
             hears of each change through the notification channel
Its slot is found by the serial number the token reports, whatever other slots there are
(a card that pcscd still lists for a moment after another test, say)."""
import ctypes
import os
import subprocess
import sys

import p11client as c
from p11client import check

BUS = os.environ["TALMOR_USBSIM"]
LOCATION = os.environ["USB_LOCATION"]
SERIAL = os.environ["USB_SERIAL"]

# The second process: C_WaitForSlotEvent through ctypes (it releases the interpreter while
# it waits), one line per event.
WAITER = r"""
import ctypes, sys
dll = ctypes.CDLL(sys.argv[1])
dll.C_Initialize.argtypes = [ctypes.c_void_p]
dll.C_Initialize.restype = ctypes.c_ulong
dll.C_WaitForSlotEvent.argtypes = [ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.c_void_p]
dll.C_WaitForSlotEvent.restype = ctypes.c_ulong
assert dll.C_Initialize(None) == 0
slot = ctypes.c_ulong()
while dll.C_WaitForSlotEvent(1, ctypes.byref(slot), None) == 0:
    pass
print("ready", flush=True)
for _ in range(int(sys.argv[2])):
    rv = dll.C_WaitForSlotEvent(0, ctypes.byref(slot), None)
    print(rv, slot.value, flush=True)
"""


def bus(*args):
    subprocess.run([BUS, "ctl", *args], check=True)


def usb_slot(lib):
    """The slot of the token that reports the bus token's serial number (through the vendor
    list's device status, which a blank token answers too); None without one."""
    status = c.AuxList().get_token_status()
    for slot in lib.getSlotList(tokenPresent=True):
        record = ctypes.create_string_buffer(84)
        if status(slot, record) == 0 and record.raw[52:60] == bytes.fromhex(SERIAL):
            return slot
    return None


def format_token():
    lib = c.library()
    slot = usb_slot(lib)
    check(slot is not None, "the token on the bus is not in the slot list")
    c.format_card(lib, slot, label=b"usb token")
    print(f"ok   formatted the token in slot {slot}")


def events():
    lib = c.library()
    slot = usb_slot(lib)
    check(slot is not None, "the token on the bus is not in the slot list")
    waiter = subprocess.Popen([sys.executable, "-c", WAITER, c.MODULE, "2"], stdout=subprocess.PIPE, text=True)
    try:
        check(waiter.stdout.readline().strip() == "ready", "the second process did not start")
        for action, present in (("unplug", False), ("replug", True)):
            bus(action, LOCATION)
            line = waiter.stdout.readline().split()
            check(line == ["0", str(slot)], f"{action}: the second process's wait answered {line}")
            check(c.wait_for(lambda: (usb_slot(lib) == slot) == present), f"{action}: this process's slot list")
            print(f"ok   {action} woke the second process for slot {slot}")
        waiter.wait(timeout=30)
        check(waiter.returncode == 0, f"the second process ended with {waiter.returncode}")
    finally:
        if waiter.poll() is None:
            waiter.kill()


if __name__ == "__main__":
    try:
        {"format": format_token, "events": events}[sys.argv[1]]()
    except c.Failure as failure:
        print(f"FAIL {failure}")
        sys.exit(1)
