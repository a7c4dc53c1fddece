"""Every mechanism the token lists does what its flags say, and OpenSSL agrees with what
it gives: digests, ciphers, key generation, signatures and their recovery, RSA
encryption and key wrapping, through PyKCS11 against the simulator's card in a real
pcscd. A listed mechanism with a flag that nothing here checks is a failure too."""
import ctypes
import os
import subprocess
import tempfile

import PyKCS11
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

import p11client as c
from p11client import check

P = PyKCS11
lib = c.library()
slot = c.format_card(lib)
work = tempfile.mkdtemp(prefix="talmor-mech-")
DATA = bytes(range(256)) * 3 + b"tail"

# OpenSSL has no MD2: its known answers (RFC 1319) stand in.
MD2_ABC = bytes.fromhex("da853b0d3f88d99b30283a69e6ded6bb")
DIGEST_INFO = {
    "md2": bytes.fromhex("3020300c06082a864886f70d020205000410"),
    "sha256": bytes.fromhex("3031300d060960864801650304020105000420"),
}
HASH_AND_SIGN = {P.CKM_MD2_RSA_PKCS: "md2", P.CKM_MD5_RSA_PKCS: "md5", P.CKM_SHA1_RSA_PKCS: "sha1",
                 P.CKM_SHA224_RSA_PKCS: "sha224", P.CKM_SHA256_RSA_PKCS: "sha256",
                 P.CKM_SHA384_RSA_PKCS: "sha384", P.CKM_SHA512_RSA_PKCS: "sha512"}
DIGESTS = {P.CKM_MD5: "md5", P.CKM_SHA_1: "sha1", P.CKM_SHA224: "sha224", P.CKM_SHA256: "sha256",
           P.CKM_SHA384: "sha384", P.CKM_SHA512: "sha512"}
# Cipher: OpenSSL name, key type, key length, IV length.
CIPHERS = {P.CKM_DES_ECB: ("des-ecb", P.CKK_DES, 8, 0), P.CKM_DES_CBC: ("des-cbc", P.CKK_DES, 8, 8),
           P.CKM_DES3_ECB: ("des-ede3", P.CKK_DES3, 24, 0), P.CKM_DES3_CBC: ("des-ede3-cbc", P.CKK_DES3, 24, 8),
           P.CKM_RC2_ECB: ("rc2-ecb", P.CKK_RC2, 16, 0), P.CKM_RC2_CBC: ("rc2-cbc", P.CKK_RC2, 16, 8),
           P.CKM_RC4: ("rc4", P.CKK_RC4, 16, 0)}
KEY_GENERATION = {P.CKM_DES_KEY_GEN: (P.CKM_DES_ECB, None), P.CKM_DES3_KEY_GEN: (P.CKM_DES3_ECB, None),
                  P.CKM_RC2_KEY_GEN: (P.CKM_RC2_ECB, 16), P.CKM_RC4_KEY_GEN: (P.CKM_RC4, 16),
                  P.CKM_GENERIC_SECRET_KEY_GEN: (None, 32)}
RC2_BITS = 128  # what OpenSSL's rc2 ciphers use for a 16-byte key


def openssl(*args, data=b""):
    done = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if done.returncode != 0:
        raise c.Failure(f"openssl {' '.join(args)}: {done.stderr.decode().strip()}")
    return done.stdout


def openssl_cipher(name, key, iv, data, decrypt=False):
    args = ["enc", "-" + name, "-nopad", "-K", key.hex(), "-provider", "legacy", "-provider", "default"]
    if iv:
        args += ["-iv", iv.hex()]
    return openssl(*args, *(["-d"] if decrypt else []), data=data)


def write(name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


def pattern(length, seed):
    return bytes((seed + 7 * i) & 0xFF for i in range(length))


def mechanism(mech, iv=b""):
    if mech in (P.CKM_RC2_ECB, P.CKM_RC2_CBC):
        return P.Mechanism(mech, RC2_BITS.to_bytes(ctypes.sizeof(ctypes.c_ulong), "little") + iv)
    return P.Mechanism(mech, iv) if iv else P.Mechanism(mech)


class Keys:
    """A token RSA 1024 pair made on the card, and a session pair imported from OpenSSL
    (so that OpenSSL holds its private half too)."""

    def __init__(self, session):
        self.session = session
        self.card_public, self.card_private = session.generateKeyPair(
            [(P.CKA_TOKEN, True), (P.CKA_MODULUS_BITS, 1024), (P.CKA_LABEL, "mechanisms"),
             (P.CKA_PUBLIC_EXPONENT, (1, 0, 1))],
            [(P.CKA_TOKEN, True), (P.CKA_PRIVATE, True), (P.CKA_LABEL, "mechanisms")],
            P.Mechanism(P.CKM_RSA_PKCS_KEY_PAIR_GEN))
        modulus, exponent = (int.from_bytes(bytes(v), "big") for v in session.getAttributeValue(
            self.card_public, [P.CKA_MODULUS, P.CKA_PUBLIC_EXPONENT], True))
        self.card_pem = write("card.pem", rsa.RSAPublicNumbers(exponent, modulus).public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
        self.modulus = modulus
        soft = rsa.generate_private_key(65537, 1024)
        self.soft_pem = write("soft.pem", soft.private_bytes(serialization.Encoding.PEM,
                                                           serialization.PrivateFormat.PKCS8,
                                                           serialization.NoEncryption()))
        n = soft.private_numbers()
        big = lambda v: v.to_bytes((v.bit_length() + 7) // 8, "big")  # noqa: E731
        common = [(P.CKA_TOKEN, False), (P.CKA_KEY_TYPE, P.CKK_RSA), (P.CKA_MODULUS, big(n.public_numbers.n)),
                  (P.CKA_PUBLIC_EXPONENT, big(n.public_numbers.e))]
        self.soft_public = session.createObject([(P.CKA_CLASS, P.CKO_PUBLIC_KEY), (P.CKA_WRAP, True), *common])
        self.soft_private = session.createObject(
            [(P.CKA_CLASS, P.CKO_PRIVATE_KEY), (P.CKA_UNWRAP, True), (P.CKA_PRIVATE_EXPONENT, big(n.d)),
             (P.CKA_PRIME_1, big(n.p)), (P.CKA_PRIME_2, big(n.q)), (P.CKA_EXPONENT_1, big(n.dmp1)),
             (P.CKA_EXPONENT_2, big(n.dmq1)), (P.CKA_COEFFICIENT, big(n.iqmp)), *common])

    def destroy(self):
        for key in (self.card_public, self.card_private):
            self.session.destroyObject(key)


def secret_key(session, key_type, value, **flags):
    template = [(P.CKA_CLASS, P.CKO_SECRET_KEY), (P.CKA_KEY_TYPE, key_type), (P.CKA_TOKEN, False),
                (P.CKA_VALUE, value), (P.CKA_ENCRYPT, True), (P.CKA_DECRYPT, True)]
    template += [(getattr(P, "CKA_" + name.upper()), on) for name, on in flags.items()]
    return session.createObject(template)


def recover(session, sign, key, data, mech):
    """C_SignRecover or C_VerifyRecover through ctypes (PyKCS11 has neither)."""
    dll = ctypes.CDLL(c.MODULE)
    init, run = (dll.C_SignRecoverInit, dll.C_SignRecover) if sign else (dll.C_VerifyRecoverInit, dll.C_VerifyRecover)
    handle = c.CK_ULONG(session.session.value())
    native = (c.CK_ULONG * 3)(mech, 0, 0)
    rv = init(handle, native, c.CK_ULONG(key.value()))
    check(rv == 0, f"recover init: {c.rv_name(rv)}")
    out = ctypes.create_string_buffer(512)
    length = c.CK_ULONG(len(out))
    rv = run(handle, data, c.CK_ULONG(len(data)), out, ctypes.byref(length))
    check(rv == 0, f"recover: {c.rv_name(rv)}")
    return out.raw[:length.value]


# --- One check for each (mechanism, flag) ---------------------------------------------------

def check_digest(session, keys, mech):
    if mech == P.CKM_MD2:
        check(bytes(session.digest(b"abc", P.Mechanism(mech))) == MD2_ABC, "MD2 of 'abc'")
        return
    expected = openssl("dgst", "-" + DIGESTS[mech], "-binary", data=DATA)
    check(bytes(session.digest(DATA, P.Mechanism(mech))) == expected, "differs from openssl dgst")


def check_cipher(session, keys, mech):
    if mech in (P.CKM_RSA_PKCS, P.CKM_RSA_X_509):
        return check_rsa_cipher(session, keys, mech)
    name, key_type, key_length, iv_length = CIPHERS[mech]
    key, iv = pattern(key_length, 0x31), pattern(iv_length, 0x90)
    handle = secret_key(session, key_type, key)
    plain = DATA[:768]
    expected = openssl_cipher(name, key, iv, plain)
    got = bytes(session.encrypt(handle, plain, mechanism(mech, iv)))
    check(got == expected, "encryption differs from openssl enc")
    check(bytes(session.decrypt(handle, expected, mechanism(mech, iv))) == plain, "decryption")


def check_rsa_cipher(session, keys, mech):
    pad = [] if mech == P.CKM_RSA_PKCS else ["-pkeyopt", "rsa_padding_mode:none"]
    plain = b"a secret for the card" if mech == P.CKM_RSA_PKCS else b"\0" + pattern(127, 3)
    sealed = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", keys.card_pem, *pad, data=plain)
    check(bytes(session.decrypt(keys.card_private, sealed, P.Mechanism(mech))) == plain,
          "the card does not decrypt what openssl encrypted")
    mine = bytes(session.encrypt(keys.card_public, plain, P.Mechanism(mech)))
    if mech == P.CKM_RSA_X_509:
        check(mine == sealed, "raw encryption differs from openssl")
    check(bytes(session.decrypt(keys.card_private, mine, P.Mechanism(mech))) == plain, "round trip")


def check_sign(session, keys, mech):
    if mech in HASH_AND_SIGN:
        digest = HASH_AND_SIGN[mech]
        data = b"abc" if digest == "md2" else DATA
        signature = bytes(session.sign(keys.card_private, data, P.Mechanism(mech)))
        if digest == "md2":
            recovered = openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", keys.card_pem,
                                data=signature)
            check(recovered == DIGEST_INFO["md2"] + MD2_ABC, "the MD2 DigestInfo is not what was signed")
        else:
            openssl("dgst", "-" + digest, "-verify", keys.card_pem, "-signature", write("sig", signature),
                    data=data)
    elif mech == P.CKM_RSA_PKCS:
        data = DIGEST_INFO["sha256"] + openssl("dgst", "-sha256", "-binary", data=DATA)
        signature = bytes(session.sign(keys.card_private, data, P.Mechanism(mech)))
        openssl("pkeyutl", "-verify", "-pubin", "-inkey", keys.card_pem, "-sigfile", write("sig", signature),
                data=data)
    else:
        data = b"\0" + pattern(127, 9)
        signature = bytes(session.sign(keys.card_private, data, P.Mechanism(mech)))
        check(openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", keys.card_pem, "-pkeyopt",
                      "rsa_padding_mode:none", data=signature) == data, "raw signature")
    check(session.verify(keys.card_public, data, signature, P.Mechanism(mech)), "the module refuses its signature")


def check_recover(session, keys, mech):
    # The card signs what CKM_RSA_PKCS is for, a DigestInfo; raw RSA recovers the number
    # it signed, so data without a leading zero comes back as it went in.
    pad = ["-pkeyopt", "rsa_padding_mode:none"] if mech == P.CKM_RSA_X_509 else []
    if mech == P.CKM_RSA_PKCS:
        data = DIGEST_INFO["sha256"] + openssl("dgst", "-sha256", "-binary", data=DATA)
    else:
        data = pattern(127, 5)
    signature = recover(session, True, keys.card_private, data, mech)
    recovered = openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", keys.card_pem, *pad, data=signature)
    check(recovered.lstrip(b"\0") == data, "openssl does not recover the data")
    check(recover(session, False, keys.card_public, signature, mech) == data, "the module does not recover it")


# Wrapping: the RSA padding OpenSSL removes again.
WRAP_PADDING = {P.CKM_RSA_PKCS: [], P.CKM_RSA_X_509: ["-pkeyopt", "rsa_padding_mode:none"]}


def check_wrap(session, keys, mech):
    value = pattern(24, 0x55)
    target = secret_key(session, P.CKK_DES3, value, extractable=True)
    wrapped = bytes(session.wrapKey(keys.soft_public, target, P.Mechanism(mech)))
    plain = openssl("pkeyutl", "-decrypt", "-inkey", keys.soft_pem, *WRAP_PADDING[mech], data=wrapped)
    # Raw RSA gives the whole block: the key is its end, zeros before it.
    check(plain == value or (mech == P.CKM_RSA_X_509 and plain == bytes(len(plain) - 24) + value),
          "openssl unwraps another key")


def check_unwrap(session, keys, mech):
    value = pattern(24, 0x66)
    template = [(P.CKA_CLASS, P.CKO_SECRET_KEY), (P.CKA_KEY_TYPE, P.CKK_DES3), (P.CKA_TOKEN, False),
                (P.CKA_EXTRACTABLE, True), (P.CKA_SENSITIVE, False)]
    wrapped = openssl("pkeyutl", "-encrypt", "-inkey", keys.soft_pem, *WRAP_PADDING[mech], data=bytes(104) + value)
    key = session.unwrapKey(keys.soft_private, wrapped, template, P.Mechanism(mech))
    check(bytes(session.getAttributeValue(key, [P.CKA_VALUE], True)[0]) == value, "the unwrapped key's value")


def check_secret_generation(session, keys, mech):
    cipher, length = KEY_GENERATION[mech]
    template = [(P.CKA_TOKEN, False), (P.CKA_EXTRACTABLE, True), (P.CKA_SENSITIVE, False)]
    if length is not None:
        template.append((P.CKA_VALUE_LEN, length))
    key = session.generateKey(template, P.Mechanism(mech))
    value = bytes(session.getAttributeValue(key, [P.CKA_VALUE], True)[0])
    if cipher is None:
        check(len(value) == length, f"a generic secret of {len(value)} bytes")
        return
    name, _, key_length, _ = CIPHERS[cipher]
    check(len(value) == key_length, f"a key of {len(value)} bytes")
    expected = openssl_cipher(name, value, b"", DATA[:64])
    check(bytes(session.encrypt(key, DATA[:64], mechanism(cipher))) == expected, "the key ciphers unlike openssl's")


def check_pair_generation(session, keys, mech):
    # Keys made the pair on the card; the signatures judged by openssl used it.
    check(keys.modulus.bit_length() == 1024, f"a modulus of {keys.modulus.bit_length()} bits")


CHECKS = [(P.CKF_DIGEST, check_digest), (P.CKF_ENCRYPT | P.CKF_DECRYPT, check_cipher),
          (P.CKF_SIGN | P.CKF_VERIFY, check_sign), (P.CKF_SIGN_RECOVER | P.CKF_VERIFY_RECOVER, check_recover),
          (P.CKF_WRAP, check_wrap), (P.CKF_GENERATE, check_secret_generation),
          (P.CKF_GENERATE_KEY_PAIR, check_pair_generation)]
# Unwrapping with CKM_RSA_PKCS takes the module's key envelope, not a bare key: the
# engine tests import envelopes made with OpenSSL.
UNWRAP_ELSEWHERE = {P.CKM_RSA_PKCS}


def test_every_listed_mechanism_does_what_its_flags_say():
    lib.closeAllSessions(slot)
    session = c.open_session(lib, slot)
    session.login(c.USER_PIN)
    keys = Keys(session)
    failures = []
    try:
        for name in lib.getMechanismList(slot):
            mech = P.CKM[name]
            flags = lib.getMechanismInfo(slot, name).flags & ~P.CKF_HW
            for mask, run in CHECKS + [(P.CKF_UNWRAP, check_unwrap)]:
                if not flags & mask:
                    continue
                flags &= ~mask
                if run is check_unwrap and mech in UNWRAP_ELSEWHERE:
                    continue
                try:
                    run(session, keys, mech)
                except (c.Failure, P.PyKCS11Error, KeyError) as error:
                    failures.append(f"{name} ({run.__name__}): {error}")
            if flags:
                failures.append(f"{name}: nothing checks flags {flags:#x}")
    finally:
        keys.destroy()
        lib.closeAllSessions(slot)
    check(not failures, "\n  ".join(["listed mechanisms that do not work:"] + failures))


# The card block ciphers and the SM2 mechanism, which the token does not list.
CKK_SSF33, CKK_SCB2 = 0x80000021, 0x80000028
CKM_SSF33_KEY_GEN, CKM_SCB2_KEY_GEN, CKM_SM2_CRYPT = 0x80000021, 0x80000029, 0x10001


def test_what_the_token_does_not_list_is_refused():
    """What the README tells users: SSF33 and SCB2 keys are refused (created: the card
    has no engine for them; generated: the mechanism is not there), and keys are wrapped
    with RSA only (SM2 unwraps, in the engine tests)."""
    lib.closeAllSessions(slot)
    session = c.open_session(lib, slot)
    session.login(c.USER_PIN)
    try:
        for key_type, length in ((CKK_SSF33, 16), (CKK_SCB2, 32)):
            template = [(P.CKA_CLASS, P.CKO_SECRET_KEY), (P.CKA_KEY_TYPE, key_type), (P.CKA_TOKEN, False),
                        (P.CKA_VALUE, pattern(length, 9))]
            c.expect_rv(P.CKR_DEVICE_ERROR, session.createObject, template)
        for mech in (CKM_SSF33_KEY_GEN, CKM_SCB2_KEY_GEN):
            c.expect_rv(P.CKR_MECHANISM_INVALID, session.generateKey, [(P.CKA_TOKEN, False)], P.Mechanism(mech))
        numbers = rsa.generate_private_key(65537, 1024).public_key().public_numbers()
        wrapping = session.createObject([(P.CKA_CLASS, P.CKO_PUBLIC_KEY), (P.CKA_KEY_TYPE, P.CKK_RSA),
                                         (P.CKA_TOKEN, False), (P.CKA_WRAP, True),
                                         (P.CKA_MODULUS, numbers.n.to_bytes(128, "big")),
                                         (P.CKA_PUBLIC_EXPONENT, numbers.e.to_bytes(3, "big"))])
        target = secret_key(session, P.CKK_DES3, pattern(24, 0x55), extractable=True)
        c.expect_rv(P.CKR_MECHANISM_INVALID, session.wrapKey, wrapping, target, P.Mechanism(CKM_SM2_CRYPT))
        check(len(session.wrapKey(wrapping, target, P.Mechanism(P.CKM_RSA_PKCS))) == 128, "RSA wraps the same key")
    finally:
        lib.closeAllSessions(slot)


def card_command_lines():
    """The commands the simulator's card has received so far, as it logged them."""
    with open(os.environ["SIM_LOG"], errors="replace") as log:
        return [line[:40].rstrip() for line in log if line.startswith("tokensim >")]


def card_commands():
    return len(card_command_lines())


def settled_card_commands():
    """The commands so far, once the simulator's log has stopped growing: it is written by
    another process, and lines of commands that were answered before may still be on
    their way on a busy machine."""
    import time
    count = card_commands()
    for _ in range(50):
        time.sleep(0.2)
        now = card_commands()
        if now == count:
            break
        count = now
    return count


def test_session_keys_never_reach_the_card():
    """Signing, verifying, encrypting and decrypting with a session key, logged in, and
    digesting are software: the card sees no command for them, and OpenSSL accepts the
    signature. Other tests' processes on the same pcscd look at every card when they
    start, so a window with commands in it is tried again: software that used the card
    would send them every time."""
    lib.closeAllSessions(slot)
    session = c.open_session(lib, slot)
    session.login(c.USER_PIN)
    keys = Keys(session)
    try:
        message = "付款 1,234,567.89 元 到账户 6222 0212 3456 7890 123 at 2026-12-17 05:01:59".encode()
        sign = P.Mechanism(P.CKM_SHA256_RSA_PKCS)
        for _ in range(3):
            before = settled_card_commands()
            signature = bytes(session.sign(keys.soft_private, message, sign))
            verified = session.verify(keys.soft_public, message, signature, sign)
            sealed = bytes(session.encrypt(keys.soft_public, message[:60], P.Mechanism(P.CKM_RSA_PKCS)))
            opened = bytes(session.decrypt(keys.soft_private, sealed, P.Mechanism(P.CKM_RSA_PKCS)))
            digest = bytes(session.digest(message, P.Mechanism(P.CKM_SHA256)))
            sent = settled_card_commands() - before
            if sent == 0:
                break
        check(sent == 0, f"software operations sent {sent} commands to the card in each of 3 tries, "
                         f"the last: {card_command_lines()[before:]}")
        check(verified and opened == message[:60], "the session key's round trips")
        check(digest == openssl("dgst", "-sha256", "-binary", data=message), "the digest")
        openssl("dgst", "-sha256", "-verify", write("soft-pub.pem", openssl("pkey", "-in", keys.soft_pem, "-pubout")),
                "-signature", write("soft.sig", signature), data=message)
    finally:
        keys.destroy()
        lib.closeAllSessions(slot)


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", c.CK_ULONG), ("parameter", ctypes.c_void_p), ("parameter_len", c.CK_ULONG)]


def test_threads_verify_while_another_changes_the_slots_objects():
    """Verifications hold the slot against the process's other threads only: threads that
    verify at the same time (through ctypes, which lets go of the interpreter) while
    another thread makes, finds and destroys session keys and token objects each get
    the right answer for every signature, good or damaged."""
    import threading
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    module = ctypes.CDLL(c.MODULE)
    key = rsa.generate_private_key(65537, 2048)
    numbers = key.public_key().public_numbers()
    message = "收款人 北京某某科技有限公司 账号 1100 2233 4455 6677 8899 金额 CNY 128,500.00 时间 2026-12-17 08:31:07".encode()
    good = key.sign(message, padding.PKCS1v15(), hashes.SHA256())
    bad = bytes([good[0] ^ 0x01]) + good[1:]
    lib.closeAllSessions(slot)
    session = c.open_session(lib, slot)
    session.login(c.USER_PIN)
    public_key = [(P.CKA_CLASS, P.CKO_PUBLIC_KEY), (P.CKA_KEY_TYPE, P.CKK_RSA), (P.CKA_TOKEN, False),
                  (P.CKA_VERIFY, True), (P.CKA_MODULUS, numbers.n.to_bytes(256, "big")),
                  (P.CKA_PUBLIC_EXPONENT, numbers.e.to_bytes(3, "big"))]
    handle = session.createObject(public_key).value()
    failures = []

    def verifier(rounds):
        own = c.open_session(lib, slot).session.value()
        mechanism = Mechanism(P.CKM_SHA256_RSA_PKCS, None, 0)
        for i in range(rounds):
            signature, expected = (good, P.CKR_OK) if i % 2 == 0 else (bad, P.CKR_SIGNATURE_INVALID)
            rv = module.C_VerifyInit(c.CK_ULONG(own), ctypes.byref(mechanism), c.CK_ULONG(handle))
            if rv == P.CKR_OK:
                rv = module.C_Verify(c.CK_ULONG(own), message, c.CK_ULONG(len(message)), signature,
                                     c.CK_ULONG(len(signature)))
            if rv != expected:
                failures.append(f"verification {i}: {c.rv_name(rv)}, expected {c.rv_name(expected)}")
                return

    def changer(rounds):
        for i in range(rounds):
            made = session.createObject(public_key)
            data = session.createObject([(P.CKA_CLASS, P.CKO_DATA), (P.CKA_TOKEN, i % 10 == 0),
                                         (P.CKA_LABEL, f"并发 {i}"), (P.CKA_VALUE, bytes(64))])
            session.findObjects([(P.CKA_CLASS, P.CKO_PUBLIC_KEY)])
            session.destroyObject(made)
            session.destroyObject(data)

    threads = [threading.Thread(target=verifier, args=(200,)) for _ in range(4)]
    threads.append(threading.Thread(target=changer, args=(40,)))
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        check(not failures, "; ".join(failures))
    finally:
        lib.closeAllSessions(slot)


c.run([test_every_listed_mechanism_does_what_its_flags_say, test_what_the_token_does_not_list_is_refused,
       test_session_keys_never_reach_the_card, test_threads_verify_while_another_changes_the_slots_objects])
