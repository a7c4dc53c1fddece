"""Sessions, logins, PINs, attributes and searches through PyKCS11 against the
simulator's card in a real pcscd. The card is formatted with the test PINs first."""
import PyKCS11
from PyKCS11 import LowLevel

import p11client as c
from p11client import check, expect_rv

lib = c.library()
slot = c.format_card(lib)
aux = c.AuxList()

RO, RW = False, True
USER, SO, CONTEXT = PyKCS11.CKU_USER, PyKCS11.CKU_SO, PyKCS11.CKU_CONTEXT_SPECIFIC


def fresh(*kinds):
    """Closes every session of the slot (which logs it out), then opens the given kinds."""
    lib.closeAllSessions(slot)
    return [c.open_session(lib, slot, kind) for kind in kinds]


def retries(session, user_type):
    count = c.CK_ULONG()
    rv = aux.get_pin_retry_count()(session.session.value(), user_type, c.ctypes.byref(count))
    check(rv == 0, f"E_GetPinRetryCount: {c.rv_name(rv)}")
    return count.value


def token_flags():
    return lib.getTokenInfo(slot).flags


def test_slot_token_and_mechanism_queries():
    dll = c.ctypes.CDLL(c.MODULE)
    for name in ("C_GetSlotInfo", "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken"):
        getattr(dll, name).restype = c.CK_ULONG
    ulong, byref = c.CK_ULONG, c.ctypes.byref
    rows = [
        (dll.C_GetSlotInfo(ulong(slot), None), PyKCS11.CKR_ARGUMENTS_BAD, "slot info NULL"),
        (dll.C_GetTokenInfo(ulong(slot), None), PyKCS11.CKR_ARGUMENTS_BAD, "token info NULL"),
        (dll.C_GetSlotInfo(ulong(99), c.ctypes.create_string_buffer(256)), PyKCS11.CKR_SLOT_ID_INVALID, "slot 99"),
        (dll.C_GetTokenInfo(ulong(99), c.ctypes.create_string_buffer(512)), PyKCS11.CKR_SLOT_ID_INVALID, "token 99"),
        (dll.C_GetMechanismList(ulong(slot), None, None), PyKCS11.CKR_ARGUMENTS_BAD, "mechanisms without a count"),
        (dll.C_GetMechanismInfo(ulong(slot), ulong(PyKCS11.CKM_RSA_PKCS), None), PyKCS11.CKR_ARGUMENTS_BAD,
         "mechanism info NULL"),
        (dll.C_GetMechanismInfo(ulong(slot), ulong(0x7FFFFFF0), c.ctypes.create_string_buffer(64)),
         PyKCS11.CKR_MECHANISM_INVALID, "unknown mechanism"),
        (dll.C_InitToken(ulong(slot), b"11223344", ulong(0), b" " * 32), PyKCS11.CKR_ARGUMENTS_BAD, "PIN length 0"),
        (dll.C_InitToken(ulong(slot), b"11223344", ulong(8), None), PyKCS11.CKR_ARGUMENTS_BAD, "no label"),
    ]
    for rv, expected, what in rows:
        check(rv == expected, f"{what}: {c.rv_name(rv)}, expected {c.rv_name(expected)}")
    info = lib.getSlotInfo(slot)
    check(info.flags & PyKCS11.CKF_TOKEN_PRESENT and info.flags & PyKCS11.CKF_REMOVABLE_DEVICE, "slot flags")
    # The count, then a list one entry short: the count again and CKR_BUFFER_TOO_SMALL.
    count = c.CK_ULONG()
    check(dll.C_GetMechanismList(ulong(slot), None, byref(count)) == 0 and count.value > 0, "mechanism count")
    short = (c.CK_ULONG * count.value)()
    wanted = count.value
    count.value = wanted - 1
    rv = dll.C_GetMechanismList(ulong(slot), short, byref(count))
    check(rv == PyKCS11.CKR_BUFFER_TOO_SMALL and count.value == wanted, f"short list: {c.rv_name(rv)} {count.value}")
    rsa = (c.CK_ULONG * 3)()  # minimum and maximum key size, flags
    rv = dll.C_GetMechanismInfo(ulong(slot), ulong(PyKCS11.CKM_RSA_PKCS), rsa)
    check(rv == 0 and rsa[2] & PyKCS11.CKF_HW and rsa[1] >= 1024, f"RSA mechanism {c.rv_name(rv)} {list(rsa)}")
    # Token initialisation with a session open is refused, and other processes see the
    # attempt begin and fail.
    peer = c.Peer()
    try:
        peer.ask("drainaux")
        (session,) = fresh(RO)
        rv = dll.C_InitToken(ulong(slot), c.SO_PIN.encode(), ulong(len(c.SO_PIN)), b"label".ljust(32))
        check(rv == PyKCS11.CKR_SESSION_EXISTS, f"initialisation with a session open: {c.rv_name(rv)}")
        check(peer.ask("waitaux") == f"{slot} {c.EVENT_INIT_TOKEN_BEGIN} 0", "initialisation begin event")
        check(peer.ask("waitaux") == f"{slot} {c.EVENT_INIT_TOKEN_FAILED} 0", "initialisation failure event")
    finally:
        peer.close()
    lib.closeAllSessions(slot)


def test_session_state_table():
    rows = [  # session kind, who logs in, state, flags
        (RO, None, PyKCS11.CKS_RO_PUBLIC_SESSION, PyKCS11.CKF_SERIAL_SESSION),
        (RO, USER, PyKCS11.CKS_RO_USER_FUNCTIONS, PyKCS11.CKF_SERIAL_SESSION),
        (RW, None, PyKCS11.CKS_RW_PUBLIC_SESSION, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION),
        (RW, USER, PyKCS11.CKS_RW_USER_FUNCTIONS, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION),
        (RW, SO, PyKCS11.CKS_RW_SO_FUNCTIONS, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION),
    ]
    for kind, who, state, flags in rows:
        (session,) = fresh(kind)
        if who is not None:
            session.login(c.SO_PIN if who == SO else c.USER_PIN, who)
        info = session.getSessionInfo()
        check(info.state == state and info.flags == flags and info.slotID == slot,
              f"{kind}/{who}: state {info.state} flags {info.flags:#x}")
    # Every session of the slot shares the slot's login; closing the last logs out.
    first, second = fresh(RW, RO)
    first.login(c.USER_PIN)
    check(c.session_state(second) == PyKCS11.CKS_RO_USER_FUNCTIONS, "the login is the slot's")
    first.closeSession()
    check(c.session_state(second) == PyKCS11.CKS_RO_USER_FUNCTIONS, "closing one session kept the login")
    second.closeSession()
    (third,) = [c.open_session(lib, slot, RW)]
    check(c.session_state(third) == PyKCS11.CKS_RW_PUBLIC_SESSION, "closing the last session logs out")
    # An SO read-write session keeps read-only ones out, but not read-write ones.
    (session,) = fresh(RW)
    session.login(c.SO_PIN, SO)
    expect_rv(PyKCS11.CKR_SESSION_READ_WRITE_SO_EXISTS, c.open_session, lib, slot, RO)
    c.open_session(lib, slot, RW)
    h = c.CK_ULONG()
    rv = c.ctypes.CDLL(c.MODULE).C_OpenSession(c.CK_ULONG(slot), c.CK_ULONG(0), None, None, c.ctypes.byref(h))
    check(rv == PyKCS11.CKR_ARGUMENTS_BAD, f"a session without CKF_SERIAL_SESSION: {c.rv_name(rv)}")
    expect_rv(PyKCS11.CKR_SLOT_ID_INVALID, lib.openSession, 99, PyKCS11.CKF_SERIAL_SESSION)
    lib.closeAllSessions(slot)


def test_login_table():
    rows = [  # sessions to open, logged in first as, login as, expected
        ((RW,), None, USER, PyKCS11.CKR_OK),
        ((RW,), USER, USER, PyKCS11.CKR_USER_ALREADY_LOGGED_IN),
        ((RW,), USER, SO, PyKCS11.CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
        ((RW,), SO, SO, PyKCS11.CKR_USER_ALREADY_LOGGED_IN),
        ((RW,), SO, USER, PyKCS11.CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
        ((RW, RO), None, SO, PyKCS11.CKR_SESSION_READ_ONLY_EXISTS),
        ((RW,), None, 3, PyKCS11.CKR_ARGUMENTS_BAD),
        ((RW,), None, CONTEXT, PyKCS11.CKR_OPERATION_NOT_INITIALIZED),
    ]
    for kinds, first, user_type, expected in rows:
        session = fresh(*kinds)[0]
        if first is not None:
            session.login(c.SO_PIN if first == SO else c.USER_PIN, first)
        pin = c.SO_PIN if user_type == SO else c.USER_PIN
        expect_rv(expected, session.login, pin, user_type)
    lib.closeAllSessions(slot)


def test_login_pins_and_the_remembered_login():
    (session,) = fresh(RW)
    expect_rv(PyKCS11.CKR_PIN_LEN_RANGE, session.login, "123")
    check(retries(session, USER) == 6, "a PIN of the wrong length reached the token")
    expect_rv(PyKCS11.CKR_PIN_INCORRECT, session.login, "87654321")
    check(retries(session, USER) == 5, "one wrong PIN takes one try")
    check(token_flags() & PyKCS11.CKF_USER_PIN_COUNT_LOW, "the token shows the count low")
    session.login(c.USER_PIN)
    check(retries(session, USER) == 6, "a right PIN restores the tries")
    check(not token_flags() & PyKCS11.CKF_USER_PIN_COUNT_LOW, "the count-low mark stays after a good login")
    # The remembered login serves the on-screen placeholder without a dialog.
    session.logout()
    expect_rv(PyKCS11.CKR_CANCEL, session.login, c.PLACEHOLDER)  # nothing remembered: the prompt answers
    session.login(c.USER_PIN)
    lib.closeAllSessions(slot)  # logs out, keeps the remembered login
    (session,) = fresh(RW)
    session.login(c.PLACEHOLDER)
    check(c.session_state(session) == PyKCS11.CKS_RW_USER_FUNCTIONS, "the placeholder logged in")
    session.logout()
    expect_rv(PyKCS11.CKR_USER_NOT_LOGGED_IN, session.logout)
    expect_rv(PyKCS11.CKR_CANCEL, session.login, c.PLACEHOLDER)  # logout forgot the PIN
    lib.closeAllSessions(slot)


def pin_digest(pin):
    """The form in which the card is given a PIN (a PIN equivalent): MD5 with FF as FE."""
    import hashlib
    return hashlib.md5(pin.encode()).digest().replace(b"\xff", b"\xfe")


def memory_holds(pid, needle):
    """Whether any writable mapping of the process holds the bytes. Mappings larger than
    a heap ever is (a sanitizer's shadow memory) are passed over; the rest is read in
    pieces that overlap by the needle's length."""
    piece, largest = 16 << 20, 1 << 30
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            span, perms = line.split()[:2]
            start, end = (int(x, 16) for x in span.split("-"))
            if not perms.startswith("rw") or end - start > largest:
                continue
            at = start
            while at < end:
                try:
                    mem.seek(at)
                    chunk = mem.read(min(piece + len(needle), end - at))
                except (OSError, ValueError, OverflowError):
                    break
                if needle in chunk:
                    return True
                at += piece
    return False


def test_no_pin_equivalent_stays_after_logout_or_a_pin_change():
    """A second process logs in; its memory is read from outside. The driver keeps the
    PIN's digest while the user is logged in, and nothing of it after C_Logout or after
    the PIN changed (which also clears the remembered login)."""
    peer = c.Peer()
    new_pin = "24682468"
    try:
        check(peer.ask("open rw") == "ok", "open")
        check(peer.ask(f"login {c.USER_PIN}") == "ok", "login")
        check(memory_holds(peer.proc.pid, pin_digest(c.USER_PIN)), "the scan does not find the digest of a login")
        check(peer.ask("logout") == "ok", "logout")
        check(not memory_holds(peer.proc.pid, pin_digest(c.USER_PIN)), "the PIN's digest stayed after C_Logout")
        check(peer.ask(f"login {c.USER_PIN}") == "ok", "login again")
        check(peer.ask(f"setpin {c.USER_PIN} {new_pin}") == "ok", "change the PIN")
        for pin in (c.USER_PIN, new_pin):
            check(not memory_holds(peer.proc.pid, pin_digest(pin)), f"a PIN digest stayed after the PIN change")
        check(peer.ask(f"setpin {new_pin} {c.USER_PIN}") == "ok", "change the PIN back")
        check(peer.ask("logout") == "ok", "logout")
    finally:
        peer.close()


def test_set_pin_lengths_and_flags():
    (session,) = fresh(RW)
    for new_pin in ("123", "1" * 17):
        expect_rv(PyKCS11.CKR_PIN_LEN_RANGE, session.setPin, c.USER_PIN, new_pin)
    check(retries(session, USER) == 6, "a refused length reached the token")
    (ro,) = fresh(RO)
    expect_rv(PyKCS11.CKR_SESSION_READ_ONLY, ro.setPin, c.USER_PIN, "24682468")
    (session,) = fresh(RW)
    session.login(c.USER_PIN)
    expect_rv(PyKCS11.CKR_PIN_INCORRECT, session.setPin, "99999999", "24682468")
    check(c.session_state(session) == PyKCS11.CKS_RW_PUBLIC_SESSION, "a failed change logs out")
    check(token_flags() & PyKCS11.CKF_USER_PIN_COUNT_LOW, "the failure's PIN state reached the token flags")
    # A public read-write session changes the user PIN, the old one being the proof.
    session.setPin(c.USER_PIN, "24682468")
    flags = token_flags()
    check(flags & 0x40C == 0x40C, f"flags after a user PIN change {flags:#x}")
    check(not flags & (PyKCS11.CKF_USER_PIN_TO_BE_CHANGED | PyKCS11.CKF_USER_PIN_COUNT_LOW), f"{flags:#x}")
    session.login("24682468")
    session.setPin("24682468", c.USER_PIN)
    session.logout()
    # The SO changes the SO PIN in an SO session, with the SO limits.
    session.login(c.SO_PIN, SO)
    expect_rv(PyKCS11.CKR_PIN_LEN_RANGE, session.setPin, c.SO_PIN, "123")
    session.setPin(c.SO_PIN, "55667788")
    session.logout()
    session.login("55667788", SO)
    session.setPin("55667788", c.SO_PIN)
    lib.closeAllSessions(slot)


def test_pin_lengths_are_checked_alike_before_the_token():
    """C_InitPIN, C_SetPIN and C_Login take user PINs of 4 to 16 bytes. A length outside
    reaches no token: the tries stay, and the PIN the user has still logs in (an SO who
    could set a 3- or 17-byte PIN would lock the user out). Inside the bounds the token
    decides."""
    lengths = [(3, PyKCS11.CKR_PIN_LEN_RANGE), (4, PyKCS11.CKR_OK), (16, PyKCS11.CKR_OK),
               (17, PyKCS11.CKR_PIN_LEN_RANGE)]
    wrong = []
    (session,) = fresh(RW)
    for length, expected in lengths:
        pin = "9" * length  # never the user's PIN
        code = expect_code(session.login, pin)
        # C_Login inside the bounds asks the token, which refuses the wrong PIN.
        login_expected = PyKCS11.CKR_PIN_INCORRECT if expected == PyKCS11.CKR_OK else expected
        if code != login_expected:
            wrong.append(f"C_Login with {length} bytes: {c.rv_name(code)}, expected {c.rv_name(login_expected)}")
        session.login(c.USER_PIN)  # restores the tries after a wrong PIN
        for call, old, new in (("C_SetPIN", c.USER_PIN, pin), ("C_SetPIN back", pin, c.USER_PIN)):
            if call == "C_SetPIN back" and expected != PyKCS11.CKR_OK:
                continue
            code = expect_code(session.setPin, old, new)
            if code != expected:
                wrong.append(f"{call} to {len(new)} bytes: {c.rv_name(code)}, expected {c.rv_name(expected)}")
        session.logout()
        session.login(c.SO_PIN, SO)
        code = expect_code(session.initPin, pin)
        if code != expected:
            wrong.append(f"C_InitPIN with {length} bytes: {c.rv_name(code)}, expected {c.rv_name(expected)}")
        session.logout()
        # Whatever happened, the PIN that logs in is the one the token really holds.
        now = pin if code == PyKCS11.CKR_OK else c.USER_PIN
        if expect_code(session.login, now) != PyKCS11.CKR_OK:
            wrong.append(f"after C_InitPIN with {length} bytes the user cannot log in")
            session.login(c.SO_PIN, SO)
            session.initPin(c.USER_PIN)
            session.logout()
            continue
        if now != c.USER_PIN:
            session.setPin(now, c.USER_PIN)
        check(retries(session, USER) == 6, f"the tries after {length} bytes")
        session.logout()
    check(not wrong, "\n  " + "\n  ".join(wrong))
    lib.closeAllSessions(slot)


def expect_code(call, *args):
    """The code a PyKCS11 call ends with."""
    try:
        call(*args)
    except PyKCS11.PyKCS11Error as error:
        return error.value
    return PyKCS11.CKR_OK


def test_init_pin():
    (session,) = fresh(RW)
    session.login(c.USER_PIN)
    expect_rv(PyKCS11.CKR_USER_NOT_LOGGED_IN, session.initPin, "13572468")
    session.logout()
    session.login(c.SO_PIN, SO)
    session.initPin("13572468")
    flags = token_flags()
    check(flags & PyKCS11.CKF_USER_PIN_TO_BE_CHANGED, f"user PIN not marked to be changed: {flags:#x}")
    check(not flags & 0x70000, f"user PIN state flags left: {flags:#x}")
    session.logout()
    session.login("13572468")
    session.setPin("13572468", c.USER_PIN)
    check(not token_flags() & PyKCS11.CKF_USER_PIN_TO_BE_CHANGED, "the first change clears the mark")
    lib.closeAllSessions(slot)


def data_template(label, private=False, token=False, modifiable=True):
    return [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_VALUE, b"x" * 8),
            (PyKCS11.CKA_PRIVATE, private), (PyKCS11.CKA_TOKEN, token), (PyKCS11.CKA_MODIFIABLE, modifiable)]


def test_attribute_rules():
    rw, ro = fresh(RW, RO)
    public = rw.createObject(data_template("public"))
    fixed = rw.createObject(data_template("fixed", modifiable=False))
    token_data = rw.createObject(data_template("on token", token=True))
    rw.login(c.USER_PIN)
    private = rw.createObject(data_template("private", private=True))
    key = rw.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_DES3),
                           (PyKCS11.CKA_VALUE, bytes(range(24))), (PyKCS11.CKA_SENSITIVE, True),
                           (PyKCS11.CKA_EXTRACTABLE, False)])
    rw.logout()
    label = [PyKCS11.CKA_LABEL]
    check(bytes(ro.getAttributeValue(public, label, True)[0]) == b"public", "public object readable")
    expect_rv(PyKCS11.CKR_USER_NOT_LOGGED_IN, ro.getAttributeValue, private, label)
    expect_rv(PyKCS11.CKR_OBJECT_HANDLE_INVALID, ro.getAttributeValue, c.handle(ro, 0x7777), label)
    expect_rv(PyKCS11.CKR_ATTRIBUTE_READ_ONLY, rw.setAttributeValue, fixed, [(PyKCS11.CKA_LABEL, "x")])
    expect_rv(PyKCS11.CKR_SESSION_READ_ONLY, ro.setAttributeValue, token_data, [(PyKCS11.CKA_LABEL, "x")])
    expect_rv(PyKCS11.CKR_USER_NOT_LOGGED_IN, rw.setAttributeValue, private, [(PyKCS11.CKA_LABEL, "x")])
    expect_rv(PyKCS11.CKR_OBJECT_HANDLE_INVALID, rw.setAttributeValue, c.handle(rw, 0x7777), [(PyKCS11.CKA_LABEL, "x")])
    rw.setAttributeValue(token_data, [(PyKCS11.CKA_LABEL, "renamed")])
    check(bytes(ro.getAttributeValue(token_data, label, True)[0]) == b"renamed", "token object renamed")
    rw.login(c.USER_PIN)
    expect_rv(PyKCS11.CKR_ATTRIBUTE_READ_ONLY, rw.setAttributeValue, key, [(PyKCS11.CKA_SENSITIVE, False)])
    expect_rv(PyKCS11.CKR_ATTRIBUTE_READ_ONLY, rw.setAttributeValue, key, [(PyKCS11.CKA_EXTRACTABLE, True)])
    rw.setAttributeValue(key, [(PyKCS11.CKA_LABEL, "key")])  # other attributes stay changeable
    rw.logout()
    rw.destroyObject(token_data)
    lib.closeAllSessions(slot)
    # The security officer reads no attributes.
    (so,) = fresh(RW)
    mine = so.createObject(data_template("so's"))
    so.login(c.SO_PIN, SO)
    expect_rv(PyKCS11.CKR_SESSION_HANDLE_INVALID, so.getAttributeValue, mine, label)
    expect_rv(PyKCS11.CKR_SESSION_HANDLE_INVALID, so.setAttributeValue, mine, [(PyKCS11.CKA_LABEL, "x")])
    lib.closeAllSessions(slot)


def test_certificate_attributes():
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as work:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", f"{work}/k.pem",
                        "-subj", "/CN=talmor test", "-days", "2", "-outform", "DER", "-out", f"{work}/c.der"],
                       check=True, capture_output=True)
        der = open(f"{work}/c.der", "rb").read()
    (rw,) = fresh(RW)
    cert = rw.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
                            (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509), (PyKCS11.CKA_TOKEN, True),
                            (PyKCS11.CKA_LABEL, "cert"), (PyKCS11.CKA_ID, b"\x01"), (PyKCS11.CKA_VALUE, der),
                            (PyKCS11.CKA_SUBJECT, b"\x30\x00")])
    rw.setAttributeValue(cert, [(PyKCS11.CKA_ID, b"\x02\x03")])
    check(bytes(rw.getAttributeValue(cert, [PyKCS11.CKA_ID], True)[0]) == b"\x02\x03", "certificate id changed")
    for attribute, value in ((PyKCS11.CKA_LABEL, "other"), (PyKCS11.CKA_SUBJECT, b"\x30\x00")):
        expect_rv(PyKCS11.CKR_ATTRIBUTE_READ_ONLY, rw.setAttributeValue, cert, [(attribute, value)])
    rw.destroyObject(cert)
    lib.closeAllSessions(slot)


class Attribute(c.ctypes.Structure):
    _fields_ = [("type", c.CK_ULONG), ("pValue", c.ctypes.c_void_p), ("ulValueLen", c.CK_ULONG)]


class Mechanism(c.ctypes.Structure):
    _fields_ = [("mechanism", c.CK_ULONG), ("pParameter", c.ctypes.c_void_p), ("ulParameterLen", c.CK_ULONG)]


def raw_template(*pairs):
    """A template as C sees it, from (type, value) pairs; a value of None with a length
    given as ("null", n) leaves pValue NULL with that length. The buffers are returned
    too: they must outlive the call."""
    keep, attributes = [], []
    for kind, value in pairs:
        if isinstance(value, tuple):
            attributes.append(Attribute(kind, None, value[1]))
            continue
        if isinstance(value, bool):
            data = bytes([value])
        elif isinstance(value, int):
            data = value.to_bytes(c.ctypes.sizeof(c.CK_ULONG), "little")
        else:
            data = bytes(value)
        buffer = c.ctypes.create_string_buffer(data, len(data))
        keep.append(buffer)
        attributes.append(Attribute(kind, c.ctypes.cast(buffer, c.ctypes.c_void_p), len(data)))
    return (Attribute * len(attributes))(*attributes), keep


def test_templates_that_make_an_unusable_key_are_refused():
    """Templates with two values for one attribute, keys without their value or of a
    length their algorithm does not have, and NULL values with a length: refused with
    the codes PKCS#11 gives, and nothing is made. Sound templates of the same kinds are
    accepted, so the refusals are about what is wrong."""
    (rw,) = fresh(RW)
    rw.login(c.USER_PIN)  # secret keys are private unless a template says otherwise
    h = rw.session.value()
    dll = c.ctypes.CDLL(c.MODULE)
    for name in ("C_CreateObject", "C_GenerateKey", "C_FindObjectsInit", "C_FindObjectsFinal", "C_EncryptInit",
                 "C_DestroyObject"):
        getattr(dll, name).restype = c.CK_ULONG
    ulong, byref = c.CK_ULONG, c.ctypes.byref
    CLASS, KEY_TYPE, VALUE, LABEL = PyKCS11.CKA_CLASS, PyKCS11.CKA_KEY_TYPE, PyKCS11.CKA_VALUE, PyKCS11.CKA_LABEL
    SECRET, DATA = PyKCS11.CKO_SECRET_KEY, PyKCS11.CKO_DATA
    modulus = bytes([0xC1]) + bytes(range(1, 128))
    public_key = [(CLASS, PyKCS11.CKO_PUBLIC_KEY), (KEY_TYPE, PyKCS11.CKK_RSA), (PyKCS11.CKA_MODULUS, modulus)]

    def secret(key_type, length):
        return [(CLASS, SECRET), (KEY_TYPE, key_type), (VALUE, bytes(range(length)))]

    creations = [
        ("the same label twice", [(CLASS, DATA), (LABEL, b"one"), (LABEL, b"two")],
         PyKCS11.CKR_TEMPLATE_INCONSISTENT),
        ("the class twice", [(CLASS, DATA), (CLASS, SECRET), (KEY_TYPE, PyKCS11.CKK_AES), (VALUE, bytes(16))],
         PyKCS11.CKR_TEMPLATE_INCONSISTENT),
        ("a secret key without value", [(CLASS, SECRET), (KEY_TYPE, PyKCS11.CKK_AES)],
         PyKCS11.CKR_TEMPLATE_INCOMPLETE),
        ("an AES key of 15 bytes", secret(PyKCS11.CKK_AES, 15), PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID),
        ("an AES key of 20 bytes", secret(PyKCS11.CKK_AES, 20), PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID),
        ("an AES key of 33 bytes", secret(PyKCS11.CKK_AES, 33), PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID),
        ("a DES key of 7 bytes", secret(PyKCS11.CKK_DES, 7), PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID),
        ("a DES key of 16 bytes", secret(PyKCS11.CKK_DES, 16), PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID),
        ("a triple-DES key of 16 bytes", secret(PyKCS11.CKK_DES3, 16), PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID),
        ("a triple-DES key of 25 bytes", secret(PyKCS11.CKK_DES3, 25), PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID),
        ("an RSA public key without exponent", public_key, PyKCS11.CKR_TEMPLATE_INCOMPLETE),
        ("a NULL value with a length", [(CLASS, DATA), (LABEL, ("null", 8))], PyKCS11.CKR_ARGUMENTS_BAD),
        ("AES 16", secret(PyKCS11.CKK_AES, 16), PyKCS11.CKR_OK),
        ("AES 24", secret(PyKCS11.CKK_AES, 24), PyKCS11.CKR_OK),
        ("AES 32", secret(PyKCS11.CKK_AES, 32), PyKCS11.CKR_OK),
        ("DES 8", secret(PyKCS11.CKK_DES, 8), PyKCS11.CKR_OK),
        ("triple DES 24", secret(PyKCS11.CKK_DES3, 24), PyKCS11.CKR_OK),
        ("RSA public key", public_key + [(PyKCS11.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01")], PyKCS11.CKR_OK),
    ]
    wrong = []  # every case that went wrong, not only the first
    for what, pairs, expected in creations:
        template, keep = raw_template(*pairs)
        handle = ulong(0)
        rv = dll.C_CreateObject(ulong(h), template, ulong(len(pairs)), byref(handle))
        if rv != expected or (handle.value != 0) != (expected == PyKCS11.CKR_OK):
            wrong.append(f"C_CreateObject, {what}: {c.rv_name(rv)} (handle {handle.value}), "
                         f"expected {c.rv_name(expected)}")
        if handle.value:
            dll.C_DestroyObject(ulong(h), handle)

    aes_gen = Mechanism(PyKCS11.CKM_AES_KEY_GEN, None, 0)
    generations = [
        ("a key length of 20", [(PyKCS11.CKA_VALUE_LEN, 20)], PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID),
        ("the key length twice", [(PyKCS11.CKA_VALUE_LEN, 16), (PyKCS11.CKA_VALUE_LEN, 32)],
         PyKCS11.CKR_TEMPLATE_INCONSISTENT),
        ("a NULL value with a length", [(PyKCS11.CKA_VALUE_LEN, ("null", 8))], PyKCS11.CKR_ARGUMENTS_BAD),
        ("a key length of 32", [(PyKCS11.CKA_VALUE_LEN, 32)], PyKCS11.CKR_OK),
    ]
    for what, pairs, expected in generations:
        template, keep = raw_template(*pairs)
        handle = ulong(0)
        rv = dll.C_GenerateKey(ulong(h), byref(aes_gen), template, ulong(len(pairs)), byref(handle))
        if rv != expected:
            wrong.append(f"C_GenerateKey, {what}: {c.rv_name(rv)}, expected {c.rv_name(expected)}")
        if handle.value:
            dll.C_DestroyObject(ulong(h), handle)

    template, keep = raw_template((LABEL, ("null", 4)))
    rv = dll.C_FindObjectsInit(ulong(h), template, ulong(1))
    if rv != PyKCS11.CKR_ARGUMENTS_BAD:
        wrong.append(f"C_FindObjectsInit with a NULL value: {c.rv_name(rv)}")
    dll.C_FindObjectsFinal(ulong(h))
    key = rw.createObject([(CLASS, SECRET), (KEY_TYPE, PyKCS11.CKK_AES), (VALUE, bytes(16)),
                           (PyKCS11.CKA_ENCRYPT, True)])
    cbc = Mechanism(PyKCS11.CKM_AES_CBC_PAD, None, 16)
    rv = dll.C_EncryptInit(ulong(h), byref(cbc), ulong(key.value()))
    if rv != PyKCS11.CKR_ARGUMENTS_BAD:
        wrong.append(f"C_EncryptInit with a NULL parameter of 16 bytes: {c.rv_name(rv)}")
    rw.destroyObject(key)
    check(not wrong, "\n  " + "\n  ".join(wrong))


def test_templates_and_calls_get_the_codes_pkcs11_gives():
    """Templates that would make a key other than the one asked for, or a key that cannot
    work, and calls out of turn: each gets the code PKCS#11 gives it, and sound calls of
    the same kinds pass, so the refusals are about what is wrong."""
    import hashlib

    from cryptography.hazmat.primitives.asymmetric import rsa

    (rw,) = fresh(RW)
    rw.login(c.USER_PIN)  # secret keys are private unless a template says otherwise
    h = c.CK_ULONG(rw.session.value())
    dll = c.ctypes.CDLL(c.MODULE)
    for name in ("C_CreateObject", "C_GenerateKey", "C_FindObjectsInit", "C_FindObjectsFinal", "C_DigestInit",
                 "C_DigestFinal", "C_DestroyObject", "C_GetAttributeValue"):
        getattr(dll, name).restype = c.CK_ULONG
    ulong, byref = c.CK_ULONG, c.ctypes.byref
    CLASS, KEY_TYPE, VALUE, VALUE_LEN = PyKCS11.CKA_CLASS, PyKCS11.CKA_KEY_TYPE, PyKCS11.CKA_VALUE, PyKCS11.CKA_VALUE_LEN
    TOKEN, MODULUS, E, D = PyKCS11.CKA_TOKEN, PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT, PyKCS11.CKA_PRIVATE_EXPONENT
    made = {}  # handle of every object made, by row
    wrong = []  # every row that went wrong, not only the first

    numbers = rsa.generate_private_key(public_exponent=65537, key_size=1024).private_numbers()
    def big(number, width=0):
        return number.to_bytes(max(width, (number.bit_length() + 7) // 8), "big")
    n, e = big(numbers.public_numbers.n), big(numbers.public_numbers.e)
    public = [(CLASS, PyKCS11.CKO_PUBLIC_KEY), (KEY_TYPE, PyKCS11.CKK_RSA), (TOKEN, False)]
    private = [(CLASS, PyKCS11.CKO_PRIVATE_KEY), (KEY_TYPE, PyKCS11.CKK_RSA), (TOKEN, False)]
    private_parts = [(D, big(numbers.d, 128)), (PyKCS11.CKA_PRIME_1, big(numbers.p)),
                     (PyKCS11.CKA_PRIME_2, big(numbers.q)), (PyKCS11.CKA_EXPONENT_1, big(numbers.dmp1)),
                     (PyKCS11.CKA_EXPONENT_2, big(numbers.dmq1)), (PyKCS11.CKA_COEFFICIENT, big(numbers.iqmp))]
    unrelated = big(numbers.d ^ (1 << 500), 128)

    def create(row, *pairs):
        template, keep = raw_template(*pairs)
        handle = ulong(0)
        rv = dll.C_CreateObject(h, template, ulong(len(pairs)), byref(handle))
        made[row] = handle.value
        return rv

    def generate(row, mechanism, *pairs):
        template, keep = raw_template(*pairs)
        handle = ulong(0)
        rv = dll.C_GenerateKey(h, byref(Mechanism(mechanism, None, 0)), template, ulong(len(pairs)), byref(handle))
        made[row] = handle.value
        return rv

    def digest_init(parameter):
        buffer = c.ctypes.create_string_buffer(parameter, len(parameter)) if parameter else None
        mechanism = Mechanism(PyKCS11.CKM_SHA256, c.ctypes.cast(buffer, c.ctypes.c_void_p), len(parameter))
        return dll.C_DigestInit(h, byref(mechanism))

    def digest_final():
        out, length = c.ctypes.create_string_buffer(32), ulong(32)
        rv = dll.C_DigestFinal(h, out, byref(length))
        if rv == OK and out.raw[:length.value] != hashlib.sha256(b"").digest():
            wrong.append(f"the digest of nothing is {out.raw[:length.value].hex()}")
        return rv

    def find_init():
        template, keep = raw_template((CLASS, PyKCS11.CKO_DATA))
        return dll.C_FindObjectsInit(h, template, ulong(1))

    def retry_count(user_type):
        count = ulong(99)
        return aux.get_pin_retry_count()(h.value, user_type, byref(count))

    AES_GEN, RC4_GEN, DES_GEN = PyKCS11.CKM_AES_KEY_GEN, PyKCS11.CKM_RC4_KEY_GEN, PyKCS11.CKM_DES_KEY_GEN
    OK, INCOMPLETE, INCONSISTENT = PyKCS11.CKR_OK, PyKCS11.CKR_TEMPLATE_INCOMPLETE, PyKCS11.CKR_TEMPLATE_INCONSISTENT
    INVALID = PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID
    rows = [
        ("AES key without a length", lambda r: generate(r, AES_GEN), INCOMPLETE),
        ("AES key of 32 bytes", lambda r: generate(r, AES_GEN, (VALUE_LEN, 32)), OK),
        ("AES key with the AES key type", lambda r: generate(r, AES_GEN, (VALUE_LEN, 16), (KEY_TYPE, PyKCS11.CKK_AES)),
         OK),
        ("AES key with the DES key type", lambda r: generate(r, AES_GEN, (VALUE_LEN, 16), (KEY_TYPE, PyKCS11.CKK_DES)),
         INCONSISTENT),
        ("AES key of the data class", lambda r: generate(r, AES_GEN, (VALUE_LEN, 16), (CLASS, PyKCS11.CKO_DATA)),
         INCONSISTENT),
        ("DES key without a length", lambda r: generate(r, DES_GEN), OK),
        ("RC4 key without a length", lambda r: generate(r, RC4_GEN), INCOMPLETE),
        ("RC4 key of 0 bytes", lambda r: generate(r, RC4_GEN, (VALUE_LEN, 0)), INVALID),
        ("RC4 key of 16 bytes", lambda r: generate(r, RC4_GEN, (VALUE_LEN, 16)), OK),
        ("RC4 key with a value of 0 bytes",
         lambda r: create(r, (CLASS, PyKCS11.CKO_SECRET_KEY), (KEY_TYPE, PyKCS11.CKK_RC4), (VALUE, b"")), INVALID),
        ("RC4 key of 257 bytes",
         lambda r: create(r, (CLASS, PyKCS11.CKO_SECRET_KEY), (KEY_TYPE, PyKCS11.CKK_RC4), (VALUE, bytes(257))),
         INVALID),
        ("RC4 key without a value", lambda r: create(r, (CLASS, PyKCS11.CKO_SECRET_KEY), (KEY_TYPE, PyKCS11.CKK_RC4)),
         INCOMPLETE),
        ("RC4 key of 5 bytes",
         lambda r: create(r, (CLASS, PyKCS11.CKO_SECRET_KEY), (KEY_TYPE, PyKCS11.CKK_RC4), (VALUE, b"Key05")), OK),
        ("RSA public key with an empty modulus", lambda r: create(r, *public, (MODULUS, b""), (E, e)), INVALID),
        ("RSA public key with a modulus of 3 bytes", lambda r: create(r, *public, (MODULUS, b"\xc1\x00\x01"), (E, e)),
         INVALID),
        ("RSA public key with a zero exponent", lambda r: create(r, *public, (MODULUS, n), (E, b"\x00")), INVALID),
        ("RSA public key without a modulus", lambda r: create(r, *public, (E, e)), INCOMPLETE),
        ("RSA public key", lambda r: create(r, *public, (MODULUS, n), (E, e)), OK),
        ("RSA private key without parts", lambda r: create(r, *private, (MODULUS, n), (E, e)), INCOMPLETE),
        ("RSA private key with an empty modulus", lambda r: create(r, *private, (MODULUS, b""), (E, e), (D, e)),
         INVALID),
        ("RSA private key with a modulus of 3 bytes",
         lambda r: create(r, *private, (MODULUS, b"\xc1\x00\x01"), (E, e), (D, b"\x35")), INVALID),
        ("RSA private key whose parts do not fit", lambda r: create(r, *private, (MODULUS, n), (E, e), (D, unrelated)),
         INVALID),
        ("RSA private key without a modulus", lambda r: create(r, *private, (E, e), *private_parts), INCOMPLETE),
        ("RSA private key", lambda r: create(r, *private, (MODULUS, n), (E, e), *private_parts), OK),
        ("RSA private key from n, e and d", lambda r: create(r, *private, (MODULUS, n), (E, e), private_parts[0]), OK),
        ("C_FindObjectsFinal without a search", lambda r: dll.C_FindObjectsFinal(h),
         PyKCS11.CKR_OPERATION_NOT_INITIALIZED),
        ("C_FindObjectsInit", lambda r: find_init(), OK),
        ("a second C_FindObjectsInit", lambda r: find_init(), PyKCS11.CKR_OPERATION_ACTIVE),
        ("C_FindObjectsFinal", lambda r: dll.C_FindObjectsFinal(h), OK),
        ("C_DigestInit(CKM_SHA256) with a parameter of 16 bytes", lambda r: digest_init(bytes(16)),
         PyKCS11.CKR_MECHANISM_PARAM_INVALID),
        ("C_DigestInit(CKM_SHA256)", lambda r: digest_init(b""), OK),
        ("C_DigestFinal", lambda r: digest_final(), OK),
        ("E_GetPinRetryCount of user type 3", lambda r: retry_count(3), PyKCS11.CKR_ARGUMENTS_BAD),
        ("E_GetPinRetryCount of a vendor user type", lambda r: retry_count(0x80000001), PyKCS11.CKR_ARGUMENTS_BAD),
        ("E_GetPinRetryCount of the context-specific user", lambda r: retry_count(CONTEXT), OK),
        ("E_GetPinRetryCount of the SO", lambda r: retry_count(SO), OK),
    ]
    for what, call, expected in rows:
        rv = call(what)
        if rv != expected or (made.get(what, 0) != 0) != (expected == OK and what in made):
            wrong.append(f"{what}: {c.rv_name(rv)} (object {made.get(what)}), expected {c.rv_name(expected)}")

    # A generated key's CKA_VALUE_LEN tells its length, given or not.
    for what, length in (("AES key of 32 bytes", 32), ("DES key without a length", 8), ("RC4 key of 16 bytes", 16)):
        if made.get(what):
            read = rw.getAttributeValue(c.handle(rw, made[what]), [VALUE_LEN])[0]
            if read != length:
                wrong.append(f"{what}: CKA_VALUE_LEN reads {read}")
    # The session private key that was accepted signs what OpenSSL's key verifies.
    if made.get("RSA private key"):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding
        message = "付款 CNY 128,500.00 to 6222 0212 3456 7890 123 at 2024-09-30 14:23:05".encode()
        signature = bytes(rw.sign(c.handle(rw, made["RSA private key"]), message,
                                  PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)))
        numbers.public_numbers.public_key().verify(signature, message, padding.PKCS1v15(), hashes.SHA256())
    for handle in made.values():
        if handle:
            dll.C_DestroyObject(h, ulong(handle))
    check(not wrong, "\n  " + "\n  ".join(wrong))


def check_rows(rows, wrong=None):
    """Runs (what, call, expected code) rows in order, closes the slot's sessions and tells
    every wrong code at once, with what the calls themselves added to wrong."""
    wrong = [] if wrong is None else wrong
    for what, call, expected in rows:
        rv = call()
        if rv != expected:
            wrong.append(f"{what}: {c.rv_name(rv)}, expected {c.rv_name(expected)}")
    lib.closeAllSessions(slot)
    check(not wrong, "\n  " + "\n  ".join(wrong))


def test_calls_get_the_codes_pkcs11_gives_for_sessions_and_private_keys():
    """One table of calls and codes: unknown sessions and missing buffers are told so, and
    a private key is not taken into an operation only its logged-in user could finish.
    Calls the standard lets through pass."""
    rw, signer, decrypter = fresh(RW, RW, RW)
    dll = c.ctypes.CDLL(c.MODULE)
    for name in ("C_SeedRandom", "C_FindObjects", "C_SignInit", "C_DecryptInit", "C_EncryptInit", "C_VerifyRecoverInit"):
        getattr(dll, name).restype = c.CK_ULONG
    ulong, byref = c.CK_ULONG, c.ctypes.byref
    h, gone = ulong(rw.session.value()), ulong(0x7777)
    rw.login(c.USER_PIN)
    private_aes = rw.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
                                   (PyKCS11.CKA_VALUE, bytes(range(7, 39))), (PyKCS11.CKA_PRIVATE, True),
                                   (PyKCS11.CKA_SENSITIVE, True)]).value()
    public_key, private_key = (k.value() for k in rw.generateKeyPair(
        [(PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_MODULUS_BITS, 1024), (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1)),
         (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_VERIFY_RECOVER, True)],
        [(PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
         (PyKCS11.CKA_DECRYPT, True)],
        PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS_KEY_PAIR_GEN)))
    rw.logout()

    class Mechanism(c.ctypes.Structure):
        _fields_ = [("mechanism", c.CK_ULONG), ("pParameter", c.ctypes.c_void_p), ("ulParameterLen", c.CK_ULONG)]

    def mech(kind):
        return byref(Mechanism(kind, None, 0))

    seed = c.ctypes.create_string_buffer(b"2024-09-30 14:23:05", 19)
    handles, count = (c.CK_ULONG * 4)(), ulong(0)

    def login():
        rw.login(c.USER_PIN)
        return PyKCS11.CKR_OK

    def logout():
        rw.logout()
        return PyKCS11.CKR_OK

    OK, NOT_LOGGED_IN = PyKCS11.CKR_OK, PyKCS11.CKR_USER_NOT_LOGGED_IN
    rows = [
        ("C_SeedRandom", lambda: dll.C_SeedRandom(h, seed, ulong(19)), OK),
        ("C_SeedRandom of an unknown session", lambda: dll.C_SeedRandom(gone, seed, ulong(19)),
         PyKCS11.CKR_SESSION_HANDLE_INVALID),
        ("C_SeedRandom without a seed", lambda: dll.C_SeedRandom(h, None, ulong(19)), PyKCS11.CKR_ARGUMENTS_BAD),
        ("C_FindObjects of an unknown session, nothing asked",
         lambda: dll.C_FindObjects(gone, None, ulong(0), None), PyKCS11.CKR_SESSION_HANDLE_INVALID),
        ("C_FindObjects of an unknown session", lambda: dll.C_FindObjects(gone, handles, ulong(4), byref(count)),
         PyKCS11.CKR_SESSION_HANDLE_INVALID),
        ("C_FindObjects of the session, nothing asked", lambda: dll.C_FindObjects(h, None, ulong(0), None), OK),
        ("C_SignInit with a private session key, logged out",
         lambda: dll.C_SignInit(h, mech(PyKCS11.CKM_SHA256_RSA_PKCS), ulong(private_key)), NOT_LOGGED_IN),
        ("C_DecryptInit with a private session key, logged out",
         lambda: dll.C_DecryptInit(h, mech(PyKCS11.CKM_RSA_PKCS), ulong(private_key)), NOT_LOGGED_IN),
        ("C_DecryptInit with a private secret key, logged out",
         lambda: dll.C_DecryptInit(h, mech(PyKCS11.CKM_AES_ECB), ulong(private_aes)), NOT_LOGGED_IN),
        ("C_VerifyRecoverInit with a private public key, logged out",
         lambda: dll.C_VerifyRecoverInit(h, mech(PyKCS11.CKM_RSA_X_509), ulong(public_key)), NOT_LOGGED_IN),
        # A context-specific login, given after it, lets it finish.
        ("C_EncryptInit with a private secret key, logged out",
         lambda: dll.C_EncryptInit(h, mech(PyKCS11.CKM_AES_ECB), ulong(private_aes)), OK),
        ("log in", login, OK),
        ("C_SignInit with a private session key", lambda: dll.C_SignInit(
            ulong(signer.session.value()), mech(PyKCS11.CKM_SHA256_RSA_PKCS), ulong(private_key)), OK),
        ("C_DecryptInit with a private session key", lambda: dll.C_DecryptInit(
            ulong(decrypter.session.value()), mech(PyKCS11.CKM_RSA_PKCS), ulong(private_key)), OK),
        ("C_VerifyRecoverInit with a private public key", lambda: dll.C_VerifyRecoverInit(
            ulong(decrypter.session.value()), mech(PyKCS11.CKM_RSA_X_509), ulong(public_key)), OK),
        ("log out", logout, OK),
    ]
    check_rows(rows)


def test_digest_key_is_not_supported():
    """C_DigestKey answers CKR_FUNCTION_NOT_SUPPORTED at once, whatever it is given, also
    before C_Initialize in a process of its own; a digest running beside it is left alone
    and ends with SHA-256 of what C_DigestUpdate fed it (judged by OpenSSL through
    hashlib)."""
    import hashlib
    import subprocess
    import sys
    (rw,) = fresh(RW)
    dll = c.ctypes.CDLL(c.MODULE)
    for name in ("C_DigestKey", "C_DigestInit", "C_DigestUpdate", "C_DigestFinal"):
        getattr(dll, name).restype = c.CK_ULONG
    ulong, byref = c.CK_ULONG, c.ctypes.byref
    h, gone = ulong(rw.session.value()), ulong(0x7777)
    rw.login(c.USER_PIN)

    def secret_key(kind, value, private):
        return rw.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, kind),
                                (PyKCS11.CKA_VALUE, value), (PyKCS11.CKA_PRIVATE, private),
                                (PyKCS11.CKA_SENSITIVE, private)]).value()
    secret = {"AES": secret_key(PyKCS11.CKK_AES, bytes(range(7, 39)), True),
              "DES3": secret_key(PyKCS11.CKK_DES3, bytes(range(24)), False)}
    rw.logout()

    fed, wrong = [], []

    def before_initialize():
        child = ("import ctypes, sys\n"
                 "dll = ctypes.CDLL(sys.argv[1])\n"
                 "dll.C_DigestKey.restype = ctypes.c_ulong\n"
                 "print(dll.C_DigestKey(ctypes.c_ulong(1), ctypes.c_ulong(1)))\n")
        done = subprocess.run([sys.executable, "-c", child, c.MODULE], capture_output=True, text=True, timeout=60)
        check(done.returncode == 0, f"the process of its own: {done.returncode} {done.stderr}")
        return int(done.stdout)

    def digest_init():
        fed.clear()
        return dll.C_DigestInit(h, byref(Mechanism(PyKCS11.CKM_SHA256, None, 0)))

    def digest_update(data):
        fed.append(data)
        return dll.C_DigestUpdate(h, data, ulong(len(data)))

    def digest_key(session, key):
        return dll.C_DigestKey(session, ulong(key))

    def digest_final():
        out, length = c.ctypes.create_string_buffer(32), ulong(32)
        rv = dll.C_DigestFinal(h, out, byref(length))
        if rv == PyKCS11.CKR_OK and out.raw[:length.value] != hashlib.sha256(b"".join(fed)).digest():
            wrong.append("the digest is not SHA-256 of the data C_DigestUpdate fed")
        return rv

    def login():
        rw.login(c.USER_PIN)
        return PyKCS11.CKR_OK

    OK, UNSUPPORTED = PyKCS11.CKR_OK, PyKCS11.CKR_FUNCTION_NOT_SUPPORTED
    rows = [
        ("before C_Initialize", before_initialize, UNSUPPORTED),
        ("an unknown session", lambda: digest_key(gone, secret["DES3"]), UNSUPPORTED),
        ("a session and a secret key, no digest running", lambda: digest_key(h, secret["DES3"]), UNSUPPORTED),
        ("a session and a key that is not there", lambda: digest_key(h, 0x7777), UNSUPPORTED),
        ("C_DigestInit", digest_init, OK),
        ("C_DigestUpdate", lambda: digest_update("付款 CNY 128,500.00 at 2024-09-30 14:23:05".encode()), OK),
        ("a running digest and a secret key", lambda: digest_key(h, secret["DES3"]), UNSUPPORTED),
        ("a running digest and a private key, logged out", lambda: digest_key(h, secret["AES"]), UNSUPPORTED),
        ("log in", login, OK),
        ("a running digest and a sensitive private key", lambda: digest_key(h, secret["AES"]), UNSUPPORTED),
        ("C_DigestUpdate after C_DigestKey", lambda: digest_update("账号 6222 0212 3456 7890 123".encode()), OK),
        ("C_DigestFinal", digest_final, OK),
    ]
    check_rows(rows, wrong)


def test_context_specific_login():
    (rw,) = fresh(RW)
    public_key = rw.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_DES3),
                                  (PyKCS11.CKA_VALUE, bytes(range(24))), (PyKCS11.CKA_PRIVATE, False),
                                  (PyKCS11.CKA_ENCRYPT, True)])
    rw.login(c.USER_PIN)
    private_key = rw.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                                   (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_DES3), (PyKCS11.CKA_VALUE, bytes(range(8, 32))),
                                   (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_ENCRYPT, True)])
    rw.logout()
    # A key that is not private needs no PIN: any value is accepted without a check.
    encrypt = PyKCS11.Mechanism(PyKCS11.CKM_DES3_ECB).to_native()
    rv = rw.lib.C_EncryptInit(rw.session, encrypt, public_key)
    check(rv == 0, f"encrypt init: {c.rv_name(rv)}")
    rw.login("0000", CONTEXT)
    check(retries(rw, USER) == 6, "the context login of a key that is not private checked a PIN")
    rw.lib.C_Encrypt(rw.session, LowLevel.ckbytelist(bytes(8)), LowLevel.ckbytelist(8))
    # A private key needs the user PIN, checked on the token; the encryption then runs on
    # the context login alone.
    rv = rw.lib.C_EncryptInit(rw.session, encrypt, private_key)
    check(rv == 0, f"encrypt init: {c.rv_name(rv)}")
    expect_rv(PyKCS11.CKR_PIN_INCORRECT, rw.login, "87654321", CONTEXT)
    check(retries(rw, USER) == 5, "the wrong context PIN was not checked on the token")
    rw.login(c.USER_PIN, CONTEXT)
    check(retries(rw, USER) == 6, "the right context PIN was not checked on the token")
    check(c.session_state(rw) == PyKCS11.CKS_RW_PUBLIC_SESSION, "a context login changed the login state")
    out = LowLevel.ckbytelist(8)
    rv = rw.lib.C_Encrypt(rw.session, LowLevel.ckbytelist(bytes(8)), out)
    check(rv == 0 and len(out) == 8, f"the encryption after the context login: {c.rv_name(rv)}")
    lib.closeAllSessions(slot)

def find_init(session, template):
    rv = session.lib.C_FindObjectsInit(session.session, session._template2ckattrlist(template))
    check(rv == PyKCS11.CKR_OK, f"C_FindObjectsInit: {c.rv_name(rv)}")


def find_next(session, count=1):
    result = LowLevel.ckobjlist(count)
    rv = session.lib.C_FindObjects(session.session, result)
    check(rv == PyKCS11.CKR_OK, f"C_FindObjects: {c.rv_name(rv)}")
    return [x.value() for x in result]


def test_find_with_paging():
    (rw,) = fresh(RW)
    tag = [(PyKCS11.CKA_APPLICATION, "paging")]
    # The private object comes first, so the search passes it over before the login.
    rw.login(c.USER_PIN)
    hidden = rw.createObject(data_template("hidden", private=True) + tag).value()
    rw.logout()
    made = [rw.createObject(data_template(f"p{i}") + tag).value() for i in range(4)]
    # One per call, ascending, then nothing; the private object stays hidden.
    find_init(rw, tag)
    found = [find_next(rw) for _ in range(5)]
    check(found == [[h] for h in sorted(made)] + [[]], f"paging gave {found}")
    check(rw.lib.C_FindObjectsFinal(rw.session) == 0, "the final of a finished search")
    # Objects destroyed or created after the init do not appear; a login during the
    # search does not bring back what was passed over.
    find_init(rw, tag)
    check(find_next(rw) == [min(made)], "first page")
    # A second init while a search runs is refused, and the search goes on.
    rv = rw.lib.C_FindObjectsInit(rw.session, rw._template2ckattrlist(tag))
    check(rv == PyKCS11.CKR_OPERATION_ACTIVE, f"second C_FindObjectsInit: {c.rv_name(rv)}")
    victim = sorted(made)[1]
    rw.destroyObject(c.handle(rw, victim))
    late = rw.createObject(data_template("late") + tag).value()
    rw.login(c.USER_PIN)
    rest = find_next(rw, 10)
    check(rest == sorted(made)[2:], f"after destroy/create/login: {rest}")
    check(rw.lib.C_FindObjectsFinal(rw.session) == 0, "final")
    rv = rw.lib.C_FindObjectsFinal(rw.session)
    check(rv == PyKCS11.CKR_OPERATION_NOT_INITIALIZED, f"final without a search: {c.rv_name(rv)}")
    # A new search after the login sees the private object.
    everything = sorted(h.value() for h in rw.findObjects(tag))
    check(everything == sorted([h for h in made if h != victim] + [hidden, late]), f"new search {everything}")
    # A page of 0 handles without output answers at once and leaves the search where it
    # was; a page of 1 without a count pointer is refused.
    find_init(rw, tag)
    dll = c.ctypes.CDLL(c.MODULE)
    dll.C_FindObjects.restype = c.CK_ULONG
    h = c.CK_ULONG(rw.session.value())
    out = c.CK_ULONG(0xAA)
    rv = dll.C_FindObjects(h, c.ctypes.byref(out), c.CK_ULONG(0), None)
    check(rv == 0 and out.value == 0xAA, f"empty page: {c.rv_name(rv)}, wrote {out.value:#x}")
    rv = dll.C_FindObjects(h, c.ctypes.byref(out), c.CK_ULONG(1), None)
    check(rv == PyKCS11.CKR_ARGUMENTS_BAD, f"no count pointer: {c.rv_name(rv)}")
    check(find_next(rw) == [hidden], "the search moved on after the refused pages")
    check(rw.lib.C_FindObjectsFinal(rw.session) == 0, "final")
    # A template the object model refuses (a class of 3 bytes) ends the search with its
    # error instead of searching for something else.
    class Attribute(c.ctypes.Structure):
        _fields_ = [("type", c.CK_ULONG), ("pValue", c.ctypes.c_void_p), ("ulValueLen", c.CK_ULONG)]
    value = c.ctypes.create_string_buffer(b"\x01\x00\x00", 3)
    bad = Attribute(PyKCS11.CKA_CLASS, c.ctypes.cast(value, c.ctypes.c_void_p), 3)
    dll.C_FindObjectsInit.restype = c.CK_ULONG
    rv = dll.C_FindObjectsInit(h, c.ctypes.byref(bad), c.CK_ULONG(1))
    check(rv == PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID, f"refused template: {c.rv_name(rv)}")
    count = c.CK_ULONG()
    rv = dll.C_FindObjects(h, c.ctypes.byref(out), c.CK_ULONG(1), c.ctypes.byref(count))
    check(rv == PyKCS11.CKR_OPERATION_NOT_INITIALIZED, f"a page after a refused template: {c.rv_name(rv)}")
    rv = dll.C_FindObjectsInit(h, None, c.CK_ULONG(1))
    check(rv == PyKCS11.CKR_ARGUMENTS_BAD, f"no template with a count: {c.rv_name(rv)}")
    find_init(rw, tag)
    check(rw.lib.C_FindObjectsFinal(rw.session) == 0, "final")
    check(rw.lib.C_FindObjects(rw.session, LowLevel.ckobjlist(1)) == PyKCS11.CKR_OPERATION_NOT_INITIALIZED,
          "a page after the final")
    lib.closeAllSessions(slot)


c.run([test_slot_token_and_mechanism_queries, test_session_state_table, test_login_table, test_login_pins_and_the_remembered_login,
       test_no_pin_equivalent_stays_after_logout_or_a_pin_change,
       test_set_pin_lengths_and_flags, test_pin_lengths_are_checked_alike_before_the_token, test_init_pin,
       test_attribute_rules, test_certificate_attributes,
       test_templates_that_make_an_unusable_key_are_refused, test_templates_and_calls_get_the_codes_pkcs11_gives,
       test_calls_get_the_codes_pkcs11_gives_for_sessions_and_private_keys, test_digest_key_is_not_supported,
       test_context_specific_login,
       test_find_with_paging])
