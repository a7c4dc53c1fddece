"""What C_SetAttributeValue may change, what a new key says about where it came from, and
key generation from the templates real applications send, through PyKCS11 against the
simulator's card in a real pcscd. The card is formatted with the test PINs first."""
import hashlib
import subprocess

import PyKCS11

import p11client as c
from p11client import check, expect_rv

lib = c.library()
slot = c.format_card(lib)

P = PyKCS11
CKA_CONTAINER_NAME = 0x80584353
CKA_KEY_SPEC = 0x80584354
DES3_KEY = bytes.fromhex("0123456789abcdeffedcba987654321089abcdef01234567")


def user_session():
    lib.closeAllSessions(slot)
    session = c.open_session(lib, slot)
    session.login(c.USER_PIN)
    return session


def value(session, obj, attribute):
    return bytes(session.getAttributeValue(obj, [attribute], True)[0])


def data_object(session, label, private, token=True):
    return session.createObject([(P.CKA_CLASS, P.CKO_DATA), (P.CKA_TOKEN, token), (P.CKA_PRIVATE, private),
                                 (P.CKA_LABEL, label), (P.CKA_VALUE, label.encode() * 4)])


def des3_key(session, *extra):
    return session.createObject([(P.CKA_CLASS, P.CKO_SECRET_KEY), (P.CKA_KEY_TYPE, P.CKK_DES3),
                                 (P.CKA_TOKEN, False), (P.CKA_VALUE, DES3_KEY), *extra])


def rsa_pair(session, public=(), private=()):
    """An RSA 1024 pair generated on the card; templates as NSS sends them, plus extras."""
    return session.generateKeyPair(
        [(P.CKA_TOKEN, True), (P.CKA_MODULUS_BITS, 1024), (P.CKA_PUBLIC_EXPONENT, (1, 0, 1)),
         (P.CKA_ENCRYPT, True), (P.CKA_VERIFY, True), (P.CKA_WRAP, True), *public],
        [(P.CKA_TOKEN, True), (P.CKA_PRIVATE, True), (P.CKA_SENSITIVE, True), (P.CKA_DECRYPT, True),
         (P.CKA_SIGN, True), (P.CKA_UNWRAP, True), *private],
        P.Mechanism(P.CKM_RSA_PKCS_KEY_PAIR_GEN))


def test_flipping_the_private_flag_of_token_objects_loses_nothing():
    session = user_session()
    # The first record of each area: both start at the same offset of their own area.
    public = data_object(session, "public first", private=False)
    private = data_object(session, "private first", private=True)
    for obj, flag in ((private, False), (public, True)):
        expect_rv(P.CKR_ATTRIBUTE_READ_ONLY, session.setAttributeValue, obj, [(P.CKA_PRIVATE, flag)])
    # Another process loads both areas afresh: each object is where it was, intact.
    listing = subprocess.run(["/usr/bin/python3", "-c", LIST_DATA], capture_output=True, text=True, timeout=120)
    check(listing.returncode == 0, f"the listing process failed: {listing.stderr}")
    check(listing.stdout.split("\n")[:2] == ["public: public first", "user: private first,public first"],
          f"another process sees {listing.stdout!r}")
    check(value(session, private, P.CKA_VALUE) == b"private first" * 4, "the private object's value changed")
    session.logout()
    expect_rv(P.CKR_USER_NOT_LOGGED_IN, session.getAttributeValue, private, [P.CKA_LABEL])
    session.login(c.USER_PIN)
    session.destroyObject(public)
    session.destroyObject(private)


# The labels of the data objects another process sees without and with a login.
LIST_DATA = f"""
import sys
sys.path.insert(0, {repr(c.os.path.dirname(c.__file__))})
import PyKCS11, p11client as c
lib = c.library()
session = c.open_session(lib, c.token_slot(lib))
def labels():
    found = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)])
    return ",".join(sorted(bytes(session.getAttributeValue(o, [PyKCS11.CKA_LABEL], True)[0]).decode()
                           for o in found))
print("public: " + labels())
session.login(c.USER_PIN)
print("user: " + labels())
"""


def test_what_stays_as_the_object_was_made():
    session = user_session()
    key = des3_key(session, (P.CKA_SENSITIVE, False))
    data = data_object(session, "data", private=False, token=False)
    public, private = rsa_pair(session, public=[(P.CKA_LABEL, "fixed")], private=[(P.CKA_LABEL, "fixed")])
    refused = [
        (key, P.CKA_CLASS, P.CKO_DATA), (key, P.CKA_TOKEN, True), (key, P.CKA_PRIVATE, False),
        (key, P.CKA_MODIFIABLE, False), (key, P.CKA_KEY_TYPE, P.CKK_DES), (key, P.CKA_VALUE, bytes(24)),
        (key, P.CKA_VALUE_LEN, 16), (key, P.CKA_LOCAL, True), (key, P.CKA_ALWAYS_SENSITIVE, True),
        (key, P.CKA_NEVER_EXTRACTABLE, True),
        (data, P.CKA_CLASS, P.CKO_SECRET_KEY), (data, P.CKA_TOKEN, True), (data, P.CKA_PRIVATE, True),
        (public, P.CKA_MODULUS, bytes(128)), (public, P.CKA_MODULUS_BITS, 2048),
        (public, P.CKA_PUBLIC_EXPONENT, b"\x03"), (public, CKA_KEY_SPEC, b"\x01"),
        (public, CKA_CONTAINER_NAME, b"OTHER\0"), (private, P.CKA_PRIVATE_EXPONENT, bytes(128)),
        (private, CKA_KEY_SPEC, b"\x01"), (private, CKA_CONTAINER_NAME, b"OTHER\0"),
    ]
    for obj, attribute, new in refused:
        name = P.CKA[attribute] if attribute in P.CKA else hex(attribute)
        before = session.getAttributeValue(obj, [attribute], True)[0] if attribute != P.CKA_PRIVATE_EXPONENT else None
        try:
            session.setAttributeValue(obj, [(attribute, new)])
            raise c.Failure(f"{name} was changed")
        except P.PyKCS11Error as error:
            check(error.value == P.CKR_ATTRIBUTE_READ_ONLY, f"{name}: {c.rv_name(error.value)}")
        if before is not None:
            check(session.getAttributeValue(obj, [attribute], True)[0] == before, f"{name} changed when refused")
    # What PKCS#11 lets an application change keeps working.
    allowed = [
        (key, [(P.CKA_LABEL, "renamed"), (P.CKA_ID, b"\x07"), (P.CKA_ENCRYPT, False), (P.CKA_SIGN, True)]),
        (key, [(P.CKA_SENSITIVE, True), (P.CKA_EXTRACTABLE, False)]),
        (data, [(P.CKA_LABEL, "other"), (P.CKA_VALUE, b"new value"), (P.CKA_APPLICATION, "app")]),
        (public, [(P.CKA_LABEL, "changed"), (P.CKA_ID, b"\x01\x02"), (P.CKA_VERIFY, False)]),
        (private, [(P.CKA_LABEL, "changed"), (P.CKA_ID, b"\x01\x02"), (P.CKA_DECRYPT, False)]),
    ]
    for obj, template in allowed:
        session.setAttributeValue(obj, template)
        for attribute, new in template:
            got = session.getAttributeValue(obj, [attribute])[0]
            expected = list(new) if isinstance(new, bytes) else new
            check(got == expected or bytes(got) == new, f"{P.CKA[attribute]}: {got!r}, set {new!r}")
    for obj in (public, private):
        session.destroyObject(obj)
    lib.closeAllSessions(slot)


def test_a_refused_change_changes_nothing():
    session = user_session()
    for token in (False, True):
        obj = data_object(session, "kept", private=False, token=token)
        # Refused by the rules, and refused because a data object has no modulus: in
        # neither case is the label, which comes first, applied.
        for template, code in (([(P.CKA_LABEL, "lost"), (P.CKA_TOKEN, not token)], P.CKR_ATTRIBUTE_READ_ONLY),
                               ([(P.CKA_LABEL, "lost"), (P.CKA_MODULUS, b"\x01")], P.CKR_TEMPLATE_INCOMPLETE)):
            expect_rv(code, session.setAttributeValue, obj, template)
            check(value(session, obj, P.CKA_LABEL) == b"kept", f"token={token}: a refused change was applied")
        check(session.getAttributeValue(obj, [P.CKA_TOKEN])[0] == token, "the object moved")
        session.setAttributeValue(obj, [(P.CKA_LABEL, "changed later")])
        check(value(session, obj, P.CKA_LABEL) == b"changed later", "a later change failed")
        session.destroyObject(obj)
        expect_rv(P.CKR_OBJECT_HANDLE_INVALID, session.getAttributeValue, obj, [P.CKA_LABEL])
    lib.closeAllSessions(slot)


def provenance(session, obj):
    return tuple(session.getAttributeValue(obj, [P.CKA_LOCAL, P.CKA_ALWAYS_SENSITIVE, P.CKA_NEVER_EXTRACTABLE]))


def test_keys_tell_where_they_came_from():
    session = user_session()
    # A key unwrapped with raw RSA: the value raised to the public exponent of a session pair.
    wrapping_public, wrapping = session.generateKeyPair(
        [(P.CKA_TOKEN, False), (P.CKA_MODULUS_BITS, 1024), (P.CKA_PUBLIC_EXPONENT, (1, 0, 1))],
        [(P.CKA_TOKEN, False), (P.CKA_UNWRAP, True)], P.Mechanism(P.CKM_RSA_PKCS_KEY_PAIR_GEN))
    modulus = int.from_bytes(value(session, wrapping_public, P.CKA_MODULUS), "big")
    wrapped = pow(int.from_bytes(bytes(range(24)), "big"), 65537, modulus).to_bytes(128, "big")
    unwrap_template = [(P.CKA_CLASS, P.CKO_SECRET_KEY), (P.CKA_KEY_TYPE, P.CKK_DES3), (P.CKA_TOKEN, False)]
    for sensitive, extractable in ((True, False), (False, True)):
        flags = [(P.CKA_SENSITIVE, sensitive), (P.CKA_EXTRACTABLE, extractable)]
        expected = (False, sensitive, not extractable)
        created = des3_key(session, *flags)
        check(provenance(session, created) == expected, f"created {flags}: {provenance(session, created)}")
        unwrapped = session.unwrapKey(wrapping, wrapped, unwrap_template + flags, P.Mechanism(P.CKM_RSA_X_509))
        check(provenance(session, unwrapped) == expected, f"unwrapped {flags}: {provenance(session, unwrapped)}")
        generated = session.generateKey([(P.CKA_TOKEN, False), *flags], P.Mechanism(P.CKM_DES3_KEY_GEN))
        check(provenance(session, generated) == (True, sensitive, not extractable),
              f"generated {flags}: {provenance(session, generated)}")
        if not sensitive:
            check(value(session, unwrapped, P.CKA_VALUE) == bytes(range(24)), "the unwrapped value")
    public, private = rsa_pair(session)
    check(session.getAttributeValue(public, [P.CKA_LOCAL])[0] is True, "a generated public key is local")
    check(provenance(session, private) == (True, True, True), f"generated private key: {provenance(session, private)}")
    for obj in (public, private):
        session.destroyObject(obj)
    # No template says where a key came from.
    for attribute in (P.CKA_LOCAL, P.CKA_ALWAYS_SENSITIVE, P.CKA_NEVER_EXTRACTABLE):
        claim = [(attribute, True)]
        expect_rv(P.CKR_ATTRIBUTE_READ_ONLY, des3_key, session, *claim)
        expect_rv(P.CKR_ATTRIBUTE_READ_ONLY, session.unwrapKey, wrapping, wrapped, unwrap_template + claim,
                  P.Mechanism(P.CKM_RSA_X_509))
        expect_rv(P.CKR_ATTRIBUTE_READ_ONLY, session.generateKey, [(P.CKA_TOKEN, False), *claim],
                  P.Mechanism(P.CKM_DES3_KEY_GEN))
        expect_rv(P.CKR_ATTRIBUTE_READ_ONLY, rsa_pair, session, (), claim)
    lib.closeAllSessions(slot)


def container_name(session, obj):
    return value(session, obj, CKA_CONTAINER_NAME)


def digest_name(data):
    return hashlib.sha1(data).hexdigest().upper().encode() + b"\0"


def test_key_generation_without_a_label():
    session = user_session()
    # NSS gives neither label nor id; both halves still meet in one container of their own.
    names = []
    for _ in range(2):
        public, private = rsa_pair(session)
        name = container_name(session, private)
        check(name == container_name(session, public) and len(name) == 41, f"container names {name!r}")
        names.append(name)
        for obj in (public, private):
            session.destroyObject(obj)
    check(names[0] != names[1], "two unlabelled pairs got the same container")
    # With an id the container is named after it; with a label, as it always was.
    cases = (([], [(P.CKA_ID, b"\x42\x43")], digest_name(b"\x42\x43")),
             ([(P.CKA_ID, b"\x01")], [], digest_name(b"\x01")),
             ([(P.CKA_LABEL, "named")], [(P.CKA_LABEL, "named"), (P.CKA_ID, b"\x05")], digest_name(b"named")),
             ([(P.CKA_LABEL, "public only")], [], digest_name(b"public only")))
    for public_extra, private_extra, expected in cases:
        public, private = rsa_pair(session, public_extra, private_extra)
        for obj in (public, private):
            check(container_name(session, obj) == expected, f"{public_extra} {private_extra}: "
                  f"{container_name(session, obj)!r}, expected {expected!r}")
        for obj in (public, private):
            session.destroyObject(obj)
    key = session.generateKey([(P.CKA_TOKEN, True), (P.CKA_PRIVATE, True)], P.Mechanism(P.CKM_DES3_KEY_GEN))
    check(session.getAttributeValue(key, [P.CKA_LOCAL])[0] is True, "the unlabelled secret key")
    session.destroyObject(key)
    lib.closeAllSessions(slot)


c.run([test_flipping_the_private_flag_of_token_objects_loses_nothing, test_what_stays_as_the_object_was_made,
       test_a_refused_change_changes_nothing, test_keys_tell_where_they_came_from,
       test_key_generation_without_a_label])
