"""The vendor auxiliary list as a client sees it: the table byte by byte (also before
C_Initialize), each entry's own codes, and what the entries do on the simulator's card,
with a second process where an entry acts across processes."""
import ctypes
import struct
import threading

import PyKCS11

import p11client as c
from p11client import check

ULONG = c.CK_ULONG
byref = ctypes.byref
aux = c.AuxList()
UNKNOWN_SLOT = 99


def test_table_bytes_before_initialisation():
    check(aux.raw[:2] == b"\x01\x00", f"version {aux.raw[:2].hex()}")
    empty = {10, 11, 12, 13, 19}
    for index in range(20):
        check((aux.pointer(index) == 0) == (index in empty), f"entry {index} at byte {2 + 8 * index}")
    again = ctypes.c_void_p()
    check(aux.get(byref(again)) == 0 and again.value == aux.address, "a second call gives the same table")
    check(aux.get(None) == PyKCS11.CKR_ARGUMENTS_BAD, "NULL list pointer")
    check(ctypes.string_at(aux.address, aux.SIZE) == aux.raw, "the table changed under the client")
    s, e, x = ULONG(), ULONG(), ULONG()
    rv = aux.wait_for_slot_event_ex()(1, byref(s), byref(e), byref(x), None)
    check(rv == PyKCS11.CKR_CRYPTOKI_NOT_INITIALIZED, f"event wait before C_Initialize: {c.rv_name(rv)}")


# The table above runs before PyKCS11 initialises the module.
test_table_bytes_before_initialisation_result = None
try:
    test_table_bytes_before_initialisation()
except Exception as error:  # reported with the others below
    test_table_bytes_before_initialisation_result = error

lib = c.library()
slot = c.format_card(lib)


def test_table_bytes_before_initialisation_ran():
    if test_table_bytes_before_initialisation_result is not None:
        raise test_table_bytes_before_initialisation_result


def code(rv, expected, what):
    check(rv == expected, f"{what}: {c.rv_name(rv)}, expected {c.rv_name(expected)}")


def test_entry_codes():
    length = ULONG(4)
    status = ULONG()
    out = ULONG()
    record = ctypes.create_string_buffer(84)
    s, e, x = ULONG(), ULONG(), ULONG()
    rows = [
        (lambda: aux.format_token()(slot, None), PyKCS11.CKR_ARGUMENTS_BAD, "format without a block"),
        (lambda: aux.format_token()(UNKNOWN_SLOT, bytes(96)), PyKCS11.CKR_TOKEN_NOT_PRESENT, "format unknown slot"),
        (lambda: aux.set_token_label()(slot, 0, 0, 0, None), PyKCS11.CKR_ARGUMENTS_BAD, "label NULL"),
        (lambda: aux.set_token_label()(UNKNOWN_SLOT, 0, 0, 0, b"x"), PyKCS11.CKR_SLOT_ID_INVALID, "label slot"),
        (lambda: aux.get_pin_status()(slot, None), PyKCS11.CKR_ARGUMENTS_BAD, "PIN status NULL"),
        (lambda: aux.get_pin_status()(UNKNOWN_SLOT, record), PyKCS11.CKR_SLOT_ID_INVALID, "PIN status slot"),
        (lambda: aux.wait_for_slot_event_ex()(0, byref(s), byref(e), byref(x), byref(s)), PyKCS11.CKR_ARGUMENTS_BAD,
         "event wait reserved"),
        (lambda: aux.wait_for_slot_event_ex()(2, byref(s), byref(e), byref(x), None), PyKCS11.CKR_ARGUMENTS_BAD,
         "event wait flags"),
        (lambda: aux.wait_for_slot_event_ex()(1, None, byref(e), byref(x), None), PyKCS11.CKR_ARGUMENTS_BAD,
         "event wait NULL slot"),
        (lambda: aux.entry(4)(), PyKCS11.CKR_FUNCTION_NOT_SUPPORTED, "entry 4"),
        (lambda: aux.set_login_timeout()(UNKNOWN_SLOT, 1000), PyKCS11.CKR_SLOT_ID_INVALID, "set timeout slot"),
        (lambda: aux.get_login_timeout()(UNKNOWN_SLOT, byref(out)), PyKCS11.CKR_SLOT_ID_INVALID, "timeout slot"),
        (lambda: aux.get_login_timeout()(slot, None), PyKCS11.CKR_ARGUMENTS_BAD, "timeout NULL"),
        (lambda: aux.get_login_timeout_status()(slot, 0, byref(status), byref(length)), PyKCS11.CKR_ARGUMENTS_BAD,
         "timeout status unconfirmed"),
        (lambda: aux.get_login_timeout_status()(UNKNOWN_SLOT, 1, byref(status), byref(length)),
         PyKCS11.CKR_SLOT_ID_INVALID, "timeout status slot"),
        (lambda: aux.erase_token()(slot, b"x", 0), PyKCS11.CKR_ARGUMENTS_BAD, "erase length 0"),
        (lambda: aux.erase_token()(UNKNOWN_SLOT, b"x", 1), PyKCS11.CKR_SLOT_ID_INVALID, "erase slot"),
        (lambda: aux.get_token_status()(slot, None), PyKCS11.CKR_ARGUMENTS_BAD, "status NULL"),
        (lambda: aux.get_token_status()(UNKNOWN_SLOT, record), PyKCS11.CKR_SLOT_ID_INVALID, "status slot"),
        (lambda: aux.lock_slot()(UNKNOWN_SLOT), PyKCS11.CKR_TOKEN_NOT_PRESENT, "lock slot"),
        (lambda: aux.send_raw_apdu()(UNKNOWN_SLOT, b"\x00", 1, record, byref(out), 0, None, 0),
         PyKCS11.CKR_TOKEN_NOT_PRESENT, "raw command slot"),
        (lambda: aux.unlock_slot()(UNKNOWN_SLOT), PyKCS11.CKR_TOKEN_NOT_PRESENT, "unlock slot"),
        (lambda: aux.unlock_slot()(slot), PyKCS11.CKR_OK, "unlock a slot nobody locked"),
        (lambda: aux.entry(17)(), PyKCS11.CKR_OK, "entry 17"),
        (lambda: aux.get_pin_retry_count()(0x1234, 1, byref(out)), PyKCS11.CKR_SESSION_HANDLE_INVALID,
         "retry count session"),
    ]
    for call, expected, what in rows:
        code(call(), expected, what)
    # The size query of the timeout status, and a short length.
    length = ULONG(4)
    code(aux.get_login_timeout_status()(slot, 1, None, byref(length)), PyKCS11.CKR_OK, "size query")
    check(length.value == 8, f"size {length.value}")
    length = ULONG(4)
    code(aux.get_login_timeout_status()(slot, 1, byref(status), byref(length)), PyKCS11.CKR_BUFFER_TOO_SMALL,
         "short length")
    check(length.value == 8, f"needed {length.value}")
    session = c.open_session(lib, slot)
    code(aux.get_pin_retry_count()(session.session.value(), 1, None), PyKCS11.CKR_ARGUMENTS_BAD, "count NULL")
    session.closeSession()


def test_vendor_writes_need_a_login():
    """The label and the idle logout are saved to the token: nobody may change them
    without a login of the user or the SO on the slot."""
    def label():
        return lib.getTokenInfo(slot).label

    def timeout():
        milliseconds = ULONG()
        code(aux.get_login_timeout()(slot, byref(milliseconds)), 0, "get timeout")
        return milliseconds.value

    session = c.open_session(lib, slot)
    try:
        for who, pin in ((None, None), (PyKCS11.CKU_USER, c.USER_PIN), (PyKCS11.CKU_SO, c.SO_PIN)):
            expected = PyKCS11.CKR_USER_NOT_LOGGED_IN if who is None else PyKCS11.CKR_OK
            if who is not None:
                session.login(pin, who)
            new_label = f"by {who}".encode()
            before = (label(), timeout())
            code(aux.set_token_label()(slot, 0, 0, 0, new_label), expected, f"label, login {who}")
            code(aux.set_login_timeout()(slot, 1000 + (who or 0)), expected, f"timeout, login {who}")
            after = (label(), timeout())
            if who is None:
                check(after == before, f"changed without a login: {before} -> {after}")
            else:
                check(after == (new_label.decode().ljust(32), 1000 + who), f"login {who}: {after}")
                code(aux.set_login_timeout()(slot, 0), 0, "timer off")
                session.logout()
    finally:
        session.closeSession()


def test_label_pin_status_and_token_status():
    session = c.open_session(lib, slot)
    session.login(c.USER_PIN)
    code(aux.set_token_label()(slot, 0, 0, 0, b"relabelled"), PyKCS11.CKR_OK, "set label")
    session.logout()
    session.closeSession()
    check(lib.getTokenInfo(slot).label == "relabelled".ljust(32), "label blank padded to 32")
    record = ctypes.create_string_buffer(12)
    code(aux.get_pin_status()(slot, record), PyKCS11.CKR_OK, "PIN status")
    so_max, so_left, user_max, user_left, flags = struct.unpack("<BBBBQ", record.raw)
    check((so_max, so_left, user_max, user_left) == (10, 10, 6, 6), f"tries {record.raw[:4].hex()}")
    check(flags == lib.getTokenInfo(slot).flags, f"flags {flags:#x}")
    status = ctypes.create_string_buffer(84)
    code(aux.get_token_status()(slot, status), PyKCS11.CKR_OK, "token status")
    check(status.raw[52:60] == bytes.fromhex("5815C0DE00000042"), f"serial {status.raw[52:60].hex()}")
    check(status.raw[6:8] == b"\x3b\x0f", f"ATR {status.raw[6:23].hex()}")
    # GET CHALLENGE through the raw command entry.
    answer = ctypes.create_string_buffer(64)
    length = ULONG(64)
    challenges = []
    for _ in range(2):
        length = ULONG(64)
        code(aux.send_raw_apdu()(slot, bytes.fromhex("008400000008"), 6, answer, byref(length), 0, None, 0),
             PyKCS11.CKR_OK, "raw command")
        challenges.append(answer.raw[:length.value])
    check(len(challenges[0]) == 8 and challenges[0] != challenges[1], f"challenges {challenges}")


def test_long_labels_keep_whole_characters():
    """A label longer than the token's 32 bytes is cut before the character that would
    not fit whole: another process reads the token's label as valid UTF-8."""
    rows = [
        ("中国工商银行北京分行营业部对公户", "中国工商银行北京分行"),  # 16 characters, 48 bytes
        ("工资卡", "工资卡"),
        ("x" * 31 + "é", "x" * 31),
        ("Kontoinhaber München-Süd Filiale", "Kontoinhaber München-Süd Filia"),
        ("x" * 29 + "😀", "x" * 29),
        ("Treasury account 6222 0212 3456 7890 123", "Treasury account 6222 0212 3456"),
    ]
    peer = c.Peer()
    session = c.open_session(lib, slot)
    session.login(c.USER_PIN)
    try:
        for given, kept in rows:
            code(aux.set_token_label()(slot, 0, 0, 0, given.encode()), PyKCS11.CKR_OK, f"label {given}")
            answer = peer.ask("labelhex")
            raw = bytes.fromhex(answer)
            try:
                raw.decode("utf-8")
            except UnicodeDecodeError as error:
                raise c.Failure(f"label {given}: the other process read {answer}: {error}")
            check(raw == kept.encode().ljust(32, b" "), f"label {given}: the other process read {raw!r}")
    finally:
        session.logout()
        session.closeSession()
        peer.close()


def test_retry_count_and_login_timeout():
    session = c.open_session(lib, slot)
    count = ULONG()
    h = session.session.value()
    c.expect_rv(PyKCS11.CKR_PIN_INCORRECT, session.login, "87654321")
    code(aux.get_pin_retry_count()(h, 1, byref(count)), PyKCS11.CKR_OK, "user retry count")
    check(count.value == 5, f"user tries left {count.value}")
    code(aux.get_pin_retry_count()(h, 0, byref(count)), PyKCS11.CKR_OK, "SO retry count")
    check(count.value == 10, f"SO tries left {count.value}")
    session.login(c.USER_PIN)
    status, length = ULONG(), ULONG(8)
    code(aux.get_login_timeout_status()(slot, 1, byref(status), byref(length)), 0, "status")
    check(status.value == 2, f"no timer: {status.value}")
    code(aux.set_login_timeout()(slot, 600000), 0, "set timeout")
    milliseconds = ULONG()
    code(aux.get_login_timeout()(slot, byref(milliseconds)), 0, "get timeout")
    check(milliseconds.value == 600000, f"timeout {milliseconds.value}")
    session.logout()
    session.login(c.USER_PIN)
    code(aux.get_login_timeout_status()(slot, 1, byref(status), byref(length)), 0, "status")
    check(status.value == 0, f"login still valid: {status.value}")
    code(aux.set_login_timeout()(slot, 0), 0, "timer off")
    session.logout()
    session.closeSession()


# How long the other process is given to get through a locked slot: its call takes a few
# milliseconds when nothing holds it back.
HELD_BACK = 0.5


def test_lock_slot_holds_other_processes():
    peer = c.Peer()
    try:
        code(aux.lock_slot()(slot), PyKCS11.CKR_OK, "lock")
        # This thread's own calls on the slot go on while it holds the lock.
        lib.getTokenInfo(slot)
        peer.send("tokeninfo")
        check(peer.read(timeout=HELD_BACK) is None, "the other process got the slot while it was locked")
        # Another thread of this process cannot release the lock.
        other = threading.Thread(target=lambda: code(aux.unlock_slot()(slot), PyKCS11.CKR_OK, "foreign unlock"))
        other.start()
        other.join()
        check(peer.read(timeout=HELD_BACK) is None, "an unlock by another thread released the slot")
        code(aux.unlock_slot()(slot), PyKCS11.CKR_OK, "unlock")
        check(peer.read() == "ok", "the other process did not get the slot after the unlock")
        # Locked twice, the slot needs two unlocks.
        code(aux.lock_slot()(slot), 0, "lock")
        code(aux.lock_slot()(slot), 0, "lock again")
        code(aux.unlock_slot()(slot), 0, "unlock once")
        peer.send("tokeninfo")
        check(peer.read(timeout=HELD_BACK) is None, "one unlock of two released the slot")
        code(aux.unlock_slot()(slot), 0, "unlock twice")
        check(peer.read() == "ok", "the second unlock did not release the slot")
    finally:
        peer.close()


def test_a_verification_goes_on_while_another_process_holds_the_slot():
    """Verifying computes in the process and never speaks to the token: another process
    that holds the slot does not hold it up, as it holds up what needs the token. OpenSSL
    makes the signatures."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding, rsa
    key = rsa.generate_private_key(65537, 2048)
    numbers = key.public_key().public_numbers()
    modulus, exponent = numbers.n.to_bytes(256, "big").hex(), numbers.e.to_bytes(3, "big").hex()
    message = "转账 98,765.43 元 至 6217 0000 1234 5678 901 于 2026-12-17 08:15:42".encode()
    signature = bytearray(key.sign(message, padding.PKCS1v15(), hashes.SHA256()))
    peer = c.Peer()
    try:
        peer.ask("open ro")
        check(peer.ask(f"pubkey {modulus} {exponent}") == "ok", "the other process's session key")
        code(aux.lock_slot()(slot), PyKCS11.CKR_OK, "lock")
        try:
            peer.send(f"verify {signature.hex()} {message.hex()}")
            check(peer.read() == "ok", "the other process's verification while the slot was held")
            signature[7] ^= 0x40
            peer.send(f"verify {signature.hex()} {message.hex()}")
            check(peer.read() == "CKR_SIGNATURE_INVALID", "a damaged signature while the slot was held")
            peer.send("tokeninfo")
            check(peer.read(timeout=HELD_BACK) is None, "the other process got the token while the slot was held")
        finally:
            code(aux.unlock_slot()(slot), PyKCS11.CKR_OK, "unlock")
        check(peer.read() == "ok", "the other process did not get the token after the unlock")
    finally:
        peer.close()


def test_format_and_erase_events_reach_other_processes():
    peer = c.Peer()
    try:
        peer.ask("drainaux")
        session = c.open_session(lib, slot)
        block, keep = c.format_params()
        code(aux.format_token()(slot, block), PyKCS11.CKR_SESSION_EXISTS, "format with a session open")
        session.closeSession()
        check(peer.ask("waitaux") == f"{slot} {c.EVENT_FORMAT_BEGIN} 0", "format begin event")
        check(peer.ask("waitaux") == f"{slot} {c.EVENT_FORMAT_FAILED} 0", "format failure event")
        code(aux.erase_token()(slot, b"00000000", 8), PyKCS11.CKR_PIN_INCORRECT, "erase with a wrong SO PIN")
        check(peer.ask("waitaux") == f"{slot} {c.EVENT_ERASE_BEGIN} 0", "erase begin event")
        check(peer.ask("waitaux") == f"{slot} {c.EVENT_ERASE_FAILED} 0", "erase failure event")
        c.format_card(lib, slot)
        check(peer.ask("waitaux") == f"{slot} {c.EVENT_FORMAT_BEGIN} 0", "format begin event")
        # The store's own write events may come between begin and outcome.
        outcome = None
        for _ in range(20):
            event = peer.ask("waitaux").split()
            if event[1] in (str(c.EVENT_FORMAT_DONE), str(c.EVENT_FORMAT_FAILED)):
                outcome = event
                break
        check(outcome == [str(slot), str(c.EVENT_FORMAT_DONE), "0"], f"format outcome {outcome}")
    finally:
        peer.close()


c.run([test_table_bytes_before_initialisation_ran, test_entry_codes, test_vendor_writes_need_a_login,
       test_label_pin_status_and_token_status, test_long_labels_keep_whole_characters,
       test_retry_count_and_login_timeout, test_lock_slot_holds_other_processes,
       test_a_verification_goes_on_while_another_process_holds_the_slot,
       test_format_and_erase_events_reach_other_processes])
