"""The bank token on the simulated USB bus (serial USB_SERIAL) through the test build of
the module, with ctypes for the vendor list:
    pins     E_GetPinStatus and E_GetPinRetryCount read the token's PIN information byte:
             maximum and tries left in its two nibbles, the SO PIN (the token has none)
             reported without tries and locked; a wrong PIN takes a try, the right one
             gives them back
    erase    E_EraseToken checks its data as the user PIN: a wrong one gives the PIN codes
             and erases nothing, the right one wipes the token's objects
Its slot is found by the serial number the token reports."""
import ctypes
import struct
import sys

import PyKCS11

import p11client as c
from p11client import check

SERIAL = bytes.fromhex(__import__("os").environ["USB_SERIAL"])
ULONG = ctypes.c_ulong


def bank_slot(lib):
    status = c.AuxList().get_token_status()
    for slot in lib.getSlotList(tokenPresent=True):
        record = ctypes.create_string_buffer(84)
        if status(slot, record) == 0 and record.raw[52:60] == SERIAL:
            return slot
    return None


def code(rv, expected, what):
    check(rv == expected, f"{what}: {c.rv_name(rv)}, expected {c.rv_name(expected)}")


def pin_status(aux, slot):
    record = ctypes.create_string_buffer(12)
    code(aux.get_pin_status()(slot, record), 0, "E_GetPinStatus")
    return struct.unpack("<BBBBQ", record.raw)


def pins():
    lib = c.library()
    aux = c.AuxList()
    slot = bank_slot(lib)
    check(slot is not None, "the bank token is not in the slot list")
    so_max, so_left, user_max, user_left, flags = pin_status(aux, slot)
    check((so_max, so_left, user_max, user_left) == (0, 0, 6, 6), f"tries {(so_max, so_left, user_max, user_left)}")
    check(flags & PyKCS11.CKF_SO_PIN_LOCKED, f"the SO PIN counts as locked: {flags:#x}")
    check(not flags & PyKCS11.CKF_USER_PIN_COUNT_LOW, f"flags {flags:#x}")

    session = c.open_session(lib, slot)
    h = session.session.value()
    c.expect_rv(PyKCS11.CKR_PIN_INCORRECT, session.login, "00000000")
    count = ULONG()
    code(aux.get_pin_retry_count()(h, 1, ctypes.byref(count)), 0, "user retry count")
    check(count.value == 5, f"user tries left {count.value}")
    code(aux.get_pin_retry_count()(h, 0, ctypes.byref(count)), PyKCS11.CKR_GENERAL_ERROR, "SO retry count")
    _, _, user_max, user_left, flags = pin_status(aux, slot)
    check((user_max, user_left) == (6, 5), f"user tries {(user_max, user_left)}")
    check(flags & PyKCS11.CKF_USER_PIN_COUNT_LOW, f"count low after a wrong PIN: {flags:#x}")
    check(lib.getTokenInfo(slot).flags & PyKCS11.CKF_USER_PIN_COUNT_LOW, "token info shows the count low")

    session.login(c.USER_PIN)
    session.logout()
    _, _, user_max, user_left, flags = pin_status(aux, slot)
    check((user_max, user_left) == (6, 6), f"user tries after the right PIN {(user_max, user_left)}")
    check(not flags & PyKCS11.CKF_USER_PIN_COUNT_LOW, f"flags {flags:#x}")
    session.closeSession()
    print("ok   PIN status and retry count")


def erase():
    lib = c.library()
    aux = c.AuxList()
    slot = bank_slot(lib)
    check(slot is not None, "the bank token is not in the slot list")
    session = c.open_session(lib, slot)
    session.login(c.USER_PIN)
    session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
                          (PyKCS11.CKA_LABEL, "kept until the erase"), (PyKCS11.CKA_VALUE, b"bank")])
    session.logout()
    session.closeSession()

    wrong = b"00000000"
    code(aux.erase_token()(slot, wrong, len(wrong)), PyKCS11.CKR_PIN_INCORRECT, "erase with a wrong PIN")
    session = c.open_session(lib, slot)
    found = session.findObjects([(PyKCS11.CKA_LABEL, "kept until the erase")])
    check(len(found) == 1, "a refused erase erased nothing")
    session.closeSession()

    pin = c.USER_PIN.encode()
    code(aux.erase_token()(slot, pin, len(pin)), 0, "erase with the user PIN")
    # The header file on the token is empty now: read through the raw-command entry.
    raw = aux.send_raw_apdu()
    for command in (bytes.fromhex("00A4040010") + b"QUILLMARK-QMPK\0\0", bytes.fromhex("00A4000002A001")):
        answer, length = ctypes.create_string_buffer(64), ULONG(64)
        code(raw(slot, command, len(command), answer, ctypes.byref(length), 0, None, 0), 0, f"raw {command.hex()}")
    answer, length = ctypes.create_string_buffer(64), ULONG(64)
    command = bytes.fromhex("80B000000040")
    code(raw(slot, command, len(command), answer, ctypes.byref(length), 0, None, 0), 0, "raw read")
    check(answer.raw[:length.value] == bytes(64), f"the header after the erase: {answer.raw[:length.value].hex()}")
    c.format_card(lib, slot, label=b"bank token")
    session = c.open_session(lib, slot)
    session.login(c.USER_PIN)
    check(session.findObjects([(PyKCS11.CKA_LABEL, "kept until the erase")]) == [], "the erase left an object")
    session.closeSession()
    print("ok   erase with the user PIN")


if __name__ == "__main__":
    try:
        {"pins": pins, "erase": erase}[sys.argv[1]]()
    except (c.Failure, PyKCS11.PyKCS11Error) as failure:
        print(f"FAIL {failure}")
        sys.exit(1)
