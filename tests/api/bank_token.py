"""The bank token on the simulated USB bus (serial USB_SERIAL) through the test build of
the module, with ctypes for the vendor list:
    pins     E_GetPinStatus and E_GetPinRetryCount read the token's PIN information byte:
             maximum and tries left in its two nibbles, the SO PIN (the token has none)
             reported without tries and locked; a wrong PIN takes a try, the right one
             gives them back
    erase    E_EraseToken checks its data as the user PIN: a wrong one gives the PIN codes
             and erases nothing, the right one wipes the token's objects
    sign     the key pair with id 02 signs: a message by its hash at once; a transaction
             text, single-part and multi-part from "<?xml", after the button is pressed
             through the bus's control (OpenSSL verifies each with the public key in
             PUBLIC_KEY); a cancelled press fails the signature; while one signature waits
             for the button, another process's C_GetTokenInfo waits and then succeeds
    fresh    the token before its first format: C_GetTokenInfo and C_OpenSession say
             CKR_TOKEN_NOT_RECOGNIZED
    full     the token filled to its last byte, public and private: C_GetTokenInfo tells
             what the token's files hold (its header gives them more), the create that no
             longer fits answers CKR_DEVICE_MEMORY and writes nothing (the bus's log,
             TOKEN_LOG), and a process started afterwards loads every object
    decisions  the user's decision at the button reaches C_Sign and C_Decrypt: cancelled
             CKR_FUNCTION_CANCELED, refused the token's vendor code 0x80426F87
    hang     a transport time-out while C_Login waits for the button: the login still
             ends (with the press, or a clear error) and another process then gets the
             token
    signtext, tokeninfo, decide, login   the other processes: the signature that waits, the
             C_GetTokenInfo beside it (and whether the token still waits when it returns),
             the user at the button (ACTION: press, cancel ...)
Its slot is found by the serial number the token reports; the bus program is USBSIM and
the token is plugged in at LOCATION."""
import ctypes
import json
import os
import shlex
import struct
import subprocess
import sys
import tempfile

import PyKCS11

import p11client as c
import token_objects as objects
from p11client import check

SERIAL = bytes.fromhex(os.environ["USB_SERIAL"])
ULONG = ctypes.c_ulong


def bank_slot(lib):
    status = c.AuxList().get_token_status()
    for slot in lib.getSlotList(tokenPresent=True):
        record = ctypes.create_string_buffer(84)
        if status(slot, record) == 0 and record.raw[52:60] == SERIAL:
            return slot
    return None


def present_bank_slot(lib):
    slot = bank_slot(lib)
    check(slot is not None, "the bank token is not in the slot list")
    return slot


def user_session(lib):
    """The bank token's slot and a session on it with the user logged in."""
    slot = present_bank_slot(lib)
    session = c.open_session(lib, slot)
    session.login(c.USER_PIN)
    return slot, session


def code(rv, expected, what):
    check(rv == expected, f"{what}: {c.rv_name(rv)}, expected {c.rv_name(expected)}")


def pin_status(aux, slot):
    record = ctypes.create_string_buffer(12)
    code(aux.get_pin_status()(slot, record), 0, "E_GetPinStatus")
    return struct.unpack("<BBBBQ", record.raw)


def pins():
    lib = c.library()
    aux = c.AuxList()
    slot = present_bank_slot(lib)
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
    slot, session = user_session(lib)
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


# The sizes of the simulated token's object files.
PUBLIC_FILE, PRIVATE_FILE = 0x2000, 0x1000
# Long names, an account number, Chinese, a time with seconds.
NAME = "Zhang Wei 张伟 · account 6222 0212 3456 7890 123 · 2026-12-18 09:41:27"


def write_commands():
    with open(os.environ["TOKEN_LOG"], errors="replace") as log:
        return sum(1 for line in log if "write command" in line)


def fill(lib, slot, session, private):
    """Data objects as users make them while a large one fits, then one that takes every
    byte left; their labels."""
    def free():
        info = lib.getTokenInfo(slot)
        return info.ulFreePrivateMemory if private else info.ulFreePublicMemory

    def small(label, size):
        session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
                              (PyKCS11.CKA_PRIVATE, private), (PyKCS11.CKA_LABEL, label),
                              (PyKCS11.CKA_VALUE, bytes(size))])
        made.append(label)

    made = []
    while free() > 1500:
        label = f"{NAME} #{len(made)}{' private' if private else ''}"
        objects.create_data(session, label, private, 1000)
        made.append(label)
    # What one byte of value costs on the token tells the size of the last object. The
    # module asks for a little more room than the record takes (it reckons with the
    # template's attributes), so the last object is the largest it takes: after it not
    # one byte more goes in (full() tries).
    before = free()
    small(f"s{len(made)}", 1)
    record = before - free()
    size = free() - record + 1
    while size > 0:
        try:
            small(f"s{len(made)}", size)
            break
        except PyKCS11.PyKCS11Error as error:
            check(error.value == PyKCS11.CKR_DEVICE_MEMORY, f"the last object: {c.rv_name(error.value)}")
            size -= 1
    check(size > 1, f"the last object took {size} bytes of value")
    return made


def full():
    lib = c.library()
    slot, session = user_session(lib)
    info = lib.getTokenInfo(slot)
    check((info.ulTotalPublicMemory, info.ulTotalPrivateMemory) == (PUBLIC_FILE, PRIVATE_FILE),
          f"the token's room: {info.ulTotalPublicMemory:#x} and {info.ulTotalPrivateMemory:#x}")
    made = fill(lib, slot, session, False) + fill(lib, slot, session, True)
    writes = write_commands()
    for private in (False, True):
        try:
            objects.create_data(session, "one byte too many", private, 1)
            check(False, "a create beyond the last byte went through")
        except PyKCS11.PyKCS11Error as error:
            check(error.value == PyKCS11.CKR_DEVICE_MEMORY, f"the create beyond: {c.rv_name(error.value)}")
    check(write_commands() == writes, "a create that did not fit wrote to the token")
    session.closeSession()

    peer = c.Peer()
    try:
        check(peer.ask("open rw") == "ok" and peer.ask(f"login {c.USER_PIN}") == "ok", "a new process's login")
        labels = sorted(objects.object_label(o) for o in json.loads(peer.ask("dump")))
        check(labels == sorted(made), f"a new process loads {len(labels)} of {len(made)} objects")
        for label in made:
            check(peer.ask(f"destroy {shlex.quote(label)} {PyKCS11.CKO_DATA}") == "ok", f"destroying {label!r}")
    finally:
        peer.close()
    print(f"ok   a full token: {len(made)} objects, then CKR_DEVICE_MEMORY and nothing written")


TEXT = (b'<?xml version="1.0" encoding="UTF-8"?><T><D>'
        b"<M><k>Payee</k><v>Harbour Supplies Ltd</v></M><M><k>Account</k><v>DE44 5001 0517 5407 3249 31</v></M>"
        b"<M><k>Amount</k><v>1250.00 EUR</v></M><M><k>Reference</k><v>Invoice 2026-0417</v></M></D></T>")


def bus_control(action):
    """The bus's control for the token's button: True when the token took it."""
    return subprocess.run([os.environ["USBSIM"], "ctl", "button", os.environ["LOCATION"], action],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def user_decides(action):
    """The user at the token, in a process of its own (a thread would wait for the module's
    call to give the interpreter back): decides once something waits. Ended by decided()."""
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "decide", action])


def decided(user):
    return user.wait(timeout=120) == 0


def decide():
    sys.exit(0 if c.wait_for(lambda: bus_control(sys.argv[2]), tries=1200) else 1)


def verified(data, signature, digest):
    with tempfile.TemporaryDirectory() as work:
        paths = [os.path.join(work, name) for name in ("data", "signature")]
        for path, content in zip(paths, (data, signature)):
            with open(path, "wb") as out:
                out.write(content)
        return subprocess.run(["openssl", "dgst", f"-{digest}", "-verify", os.environ["PUBLIC_KEY"], "-signature",
                               paths[1], paths[0]], stdout=subprocess.DEVNULL).returncode == 0


def sign_in_parts(session, key, mechanism, parts):
    signature = PyKCS11.LowLevel.ckbytelist()
    code(sign_final_rv(session, key, mechanism, parts, signature), 0, "C_SignFinal")
    return bytes(signature)


def sign_final_rv(session, key, mechanism, parts, signature=None):
    """The code of the C_SignFinal that makes the signature (after the length query)."""
    lib = session.lib
    code(lib.C_SignInit(session.session, PyKCS11.Mechanism(mechanism).to_native(), key), 0, "C_SignInit")
    for part in parts:
        code(lib.C_SignUpdate(session.session, PyKCS11.LowLevel.ckbytelist(part)), 0, "C_SignUpdate")
    if signature is None:
        signature = PyKCS11.LowLevel.ckbytelist()
    code(lib.C_SignFinal(session.session, signature), 0, "C_SignFinal (length)")
    return lib.C_SignFinal(session.session, signature)


def sign_with_press(session, key, mechanism, data, action="press"):
    user = user_decides(action)
    try:
        return bytes(session.sign(key, data, PyKCS11.Mechanism(mechanism)))
    finally:
        check(decided(user), f"nothing waited for the button ({action})")


VENDOR_REFUSED = 0x80426F87


def find_slot(lib):
    """The bank token's slot; before its first format by the one token the module does
    not recognise."""
    slot = bank_slot(lib)
    if slot is not None:
        return slot
    for candidate in lib.getSlotList(tokenPresent=True):
        try:
            lib.getTokenInfo(candidate)
        except PyKCS11.PyKCS11Error as error:
            if error.value == PyKCS11.CKR_TOKEN_NOT_RECOGNIZED:
                return candidate
    return None


def fresh():
    lib = c.library()
    slot = find_slot(lib)
    check(slot is not None, "the unformatted bank token is not in the slot list")
    c.expect_rv(PyKCS11.CKR_TOKEN_NOT_RECOGNIZED, lib.getTokenInfo, slot)
    c.expect_rv(PyKCS11.CKR_TOKEN_NOT_RECOGNIZED, c.open_session, lib, slot)
    print("ok   an unformatted token: C_GetTokenInfo and C_OpenSession say CKR_TOKEN_NOT_RECOGNIZED")


def decided_code(call, action, expected, what):
    """Runs call while the user decides action at the button; checks the code it ends with."""
    user = user_decides(action)
    try:
        c.expect_rv(expected, call)
    finally:
        check(decided(user), f"nothing waited for the button ({what}, {action})")
    print(f"ok   {what}, {action} at the button: {c.rv_name(expected)}")


def decisions():
    lib = c.library()
    slot, session = user_session(lib)
    key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, b"\x02")])[0]
    sha256 = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)
    for action, expected in (("cancel", PyKCS11.CKR_FUNCTION_CANCELED), ("refuse", VENDOR_REFUSED)):
        decided_code(lambda: session.sign(key, TEXT, sha256), action, expected, "C_Sign of a transaction text")
        user = user_decides(action)
        try:
            rv = sign_final_rv(session, key, PyKCS11.CKM_SHA256_RSA_PKCS, [TEXT[:40], TEXT[40:]])
        finally:
            check(decided(user), f"nothing waited for the button (C_SignFinal, {action})")
        code(rv, expected, f"C_SignFinal, {action} at the button")
        print(f"ok   C_SignFinal of a transaction text, {action} at the button: {c.rv_name(expected)}")

    secret = "Überweisung 1250.00 EUR 转账".encode()
    cipher = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", os.environ["PUBLIC_KEY"]],
                            input=secret, stdout=subprocess.PIPE, check=True).stdout
    check(bus_control("needs-button"), "the token does not take needs-button")
    try:
        pkcs = PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)
        for action, expected in (("cancel", PyKCS11.CKR_FUNCTION_CANCELED), ("refuse", VENDOR_REFUSED)):
            decided_code(lambda: session.decrypt(key, cipher, pkcs), action, expected, "C_Decrypt")
        user = user_decides("press")
        try:
            plain = bytes(session.decrypt(key, cipher, pkcs))
        finally:
            check(decided(user), "nothing waited for the button (C_Decrypt, press)")
        check(plain == secret, "C_Decrypt after the press")
        print("ok   C_Decrypt after the press")
    finally:
        bus_control("no-button")
    session.logout()
    session.closeSession()


def hang():
    check(bus_control("needs-button"), "the token does not take needs-button")
    here = os.path.abspath(__file__)
    try:
        login = subprocess.Popen([sys.executable, here, "login"], stdout=subprocess.PIPE, text=True)
        check(c.wait_for(lambda: bus_control("waiting"), tries=1200), "C_Login does not wait for the button")
        fault = subprocess.run([os.environ["USBSIM"], "ctl", "fault", os.environ["LOCATION"], "timeout"])
        check(fault.returncode == 0, "the bus did not take the fault")
        # The poller reads the button about once a second: the fault meets one of its reads.
        import time
        time.sleep(2.5)
        c.wait_for(lambda: bus_control("press"), tries=1200)
        try:
            answer = login.communicate(timeout=150)[0].strip()
        except subprocess.TimeoutExpired:
            login.kill()
            check(False, "C_Login still waits after the press: it hangs")
        check(answer in ("CKR_OK", "CKR_DEVICE_ERROR"), f"C_Login after the fault: {answer}")
        other = subprocess.run([sys.executable, here, "tokeninfo"], stdout=subprocess.PIPE, text=True, timeout=120)
        check("bank token" in other.stdout, f"another process's C_GetTokenInfo: {other.stdout!r}")
        print(f"ok   a time-out while C_Login waits for the button: C_Login ends ({answer}), another process "
              "gets the token")
    finally:
        bus_control("no-button")


def login():
    """(the waiting process) logs in while the token needs the button; prints the code."""
    lib = c.library()
    session = c.open_session(lib, bank_slot(lib))
    try:
        session.login(c.USER_PIN)
        print("CKR_OK", flush=True)
        session.logout()
    except PyKCS11.PyKCS11Error as error:
        print(c.rv_name(error.value), flush=True)


def sign():
    lib = c.library()
    slot, session = user_session(lib)
    keys = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, b"\x02")])
    check(len(keys) == 1, "the private key with id 02")
    key = keys[0]

    message = os.urandom(1000)
    signature = bytes(session.sign(key, message, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)))
    check(verified(message, signature, "sha256"), "a message signed by its hash")
    check(not bus_control("waiting"), "a hash signature waited for the button")
    print("ok   a message signed by its hash")

    signature = sign_with_press(session, key, PyKCS11.CKM_SHA256_RSA_PKCS, TEXT)
    check(verified(TEXT, signature, "sha256"), "the transaction text, single-part")
    print(f"ok   a transaction text of {len(TEXT)} bytes, single-part, after the press")

    user = user_decides("press")
    signature = sign_in_parts(session, key, PyKCS11.CKM_SHA1_RSA_PKCS, [TEXT[:5], TEXT[5:230], TEXT[230:]])
    check(decided(user), "the multi-part text did not wait for the button")
    check(verified(TEXT, signature, "sha1"), "the transaction text, multi-part")
    print("ok   a transaction text, multi-part from <?xml, after the press")

    try:
        sign_with_press(session, key, PyKCS11.CKM_SHA256_RSA_PKCS, TEXT, "cancel")
        check(False, "a cancelled press made a signature")
    except PyKCS11.PyKCS11Error as error:
        print(f"ok   a press cancelled on the token fails the signature ({c.rv_name(error.value)})")

    session.logout()
    session.closeSession()

    # While a process waits for the button, another process asks for the token information.
    here = os.path.abspath(__file__)
    signer = subprocess.Popen([sys.executable, here, "signtext"], stdout=subprocess.PIPE, text=True)
    check(c.wait_for(lambda: bus_control("waiting"), tries=1200), "the signature does not wait for the button")
    other = subprocess.Popen([sys.executable, here, "tokeninfo"], stdout=subprocess.PIPE, text=True)
    check(other.stdout.readline().strip() == "asking", "the other process did not start")
    check(c.wait_for(lambda: bus_control("press"), tries=1200), "the press was not taken")
    signature = bytes.fromhex(signer.stdout.readline().strip() or "00")
    answer = other.stdout.readline().strip()
    for process in (signer, other):
        process.wait(timeout=60)
    check(verified(TEXT, signature, "sha256"), "the signature made while the other process waited")
    check(answer == "bank token, the button no longer waited",
          f"the other process's C_GetTokenInfo: {answer!r} (it must wait for the signature)")
    print("ok   another process's C_GetTokenInfo waits for the signature, then succeeds")


def signtext():
    """(the waiting process) signs the transaction text and prints the signature in hex."""
    lib = c.library()
    session = c.open_session(lib, bank_slot(lib))
    session.login(c.USER_PIN)
    key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, b"\x02")])[0]
    print(bytes(session.sign(key, TEXT, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS))).hex(), flush=True)


def tokeninfo():
    print("asking", flush=True)
    lib = c.library()
    slot = bank_slot(lib)
    label = lib.getTokenInfo(slot).label.strip()
    waiting = bus_control("waiting")
    print(f"{label}, the button {'still waited' if waiting else 'no longer waited'}", flush=True)


if __name__ == "__main__":
    try:
        {"pins": pins, "erase": erase, "sign": sign, "signtext": signtext, "tokeninfo": tokeninfo,
         "decide": decide, "fresh": fresh, "decisions": decisions, "hang": hang, "login": login,
         "full": full}[sys.argv[1]]()
    except (c.Failure, PyKCS11.PyKCS11Error) as failure:
        print(f"FAIL {failure}")
        sys.exit(1)
