"""Steps of key_positions.pcscd.test.sh, each run as a process of its own through PyKCS11:
SM2 keys written with and without a login, an SM2 signature for OpenSSL to check, and the
table of refused creations that must leave no write in the simulator's log (SIM_LOG).

  key_positions.py sm2-private PEM LABEL      imports the private key alone, logged in
  key_positions.py sm2-public PEM LABEL       writes the public key without a login;
                                              prints the code it got
  key_positions.py sm2-sign LABEL IN OUT      signs IN with SM3 (logged in); OUT gets the
                                              signature DER-encoded, as OpenSSL reads it
  key_positions.py public-point LABEL         prints the point of that public key in hex
  key_positions.py refusals                   the table of refused creations
"""
import os
import re
import subprocess
import sys

import PyKCS11

import p11client as c
from p11client import check
from token_objects import der, der_integer

P = PyKCS11
CKK_SM2 = 0x10001
CKM_SM2_SM3_SIGN_VERIFY = 0x10004
CKA_CONTAINER_NAME = 0x80584353
CKO_CONTAINER = 0x8043544E

lib = c.library()
slot = c.token_slot(lib)


def sm2_parts(pem):
    """The 32-byte scalar and the 65-byte point of an SM2 key file, as OpenSSL prints them."""
    text = subprocess.run(["openssl", "pkey", "-in", pem, "-text", "-noout"], capture_output=True, text=True,
                          check=True).stdout
    blocks = {}
    for name in ("priv", "pub"):
        found = re.search(name + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text)
        check(found is not None, f"no {name} in OpenSSL's text of {pem}")
        blocks[name] = bytes.fromhex(re.sub(r"[\s:]", "", found.group(1)))
    scalar = blocks["priv"][-32:].rjust(32, b"\0")
    check(len(blocks["pub"]) == 65, f"the point of {pem} is {len(blocks['pub'])} bytes")
    return scalar, blocks["pub"]


def session(login):
    s = c.open_session(lib, slot)
    if login:
        s.login(c.USER_PIN)
    return s


def sm2_private(pem, label):
    scalar, point = sm2_parts(pem)
    s = session(True)
    s.createObject([(P.CKA_CLASS, P.CKO_PRIVATE_KEY), (P.CKA_KEY_TYPE, CKK_SM2), (P.CKA_TOKEN, True),
                    (P.CKA_PRIVATE, True), (P.CKA_LABEL, label), (P.CKA_SIGN, True),
                    (P.CKA_MODULUS, point), (P.CKA_PRIVATE_EXPONENT, scalar)])


def sm2_public(pem, label):
    _, point = sm2_parts(pem)
    s = session(False)
    try:
        s.createObject([(P.CKA_CLASS, P.CKO_PUBLIC_KEY), (P.CKA_KEY_TYPE, CKK_SM2), (P.CKA_TOKEN, True),
                        (P.CKA_PRIVATE, False), (P.CKA_LABEL, label), (P.CKA_VERIFY, True),
                        (P.CKA_MODULUS, point)])
        print("CKR_OK")
    except P.PyKCS11Error as error:
        print(c.rv_name(error.value))


def find_one(s, cls, label):
    found = s.findObjects([(P.CKA_CLASS, cls), (P.CKA_LABEL, label)])
    check(len(found) == 1, f"{len(found)} objects of class {cls} labelled {label!r}")
    return found[0]


def sm2_sign(label, source, target):
    s = session(True)
    key = find_one(s, P.CKO_PRIVATE_KEY, label)
    with open(source, "rb") as f:
        message = f.read()
    rs = bytes(s.sign(key, message, P.Mechanism(CKM_SM2_SM3_SIGN_VERIFY)))
    check(len(rs) == 64, f"an SM2 signature of {len(rs)} bytes")
    with open(target, "wb") as f:
        f.write(der(0x30, der_integer(rs[:32]) + der_integer(rs[32:])))


def public_point(label):
    s = session(False)
    key = find_one(s, P.CKO_PUBLIC_KEY, label)
    print(bytes(s.getAttributeValue(key, [P.CKA_MODULUS], True)[0]).hex())


# --- Refused creations --------------------------------------------------------------------------

# Commands that change what the card holds: UPDATE BINARY, the secured key writes, key
# generation and key part loads, file creation, key installation.
WRITES = {0xD6, 0xF4, 0x46, 0xDC, 0xE0, 0xF0}
COMMAND = re.compile(r"^tokensim > ([0-9A-F]{2}) ([0-9A-F]{2})", re.MULTILINE)


def log_size():
    return os.path.getsize(os.environ["SIM_LOG"])


def writes_since(offset):
    with open(os.environ["SIM_LOG"]) as f:
        f.seek(offset)
        text = f.read()
    return [line for line in text.splitlines()
            if (m := COMMAND.match(line)) and int(m.group(2), 16) in WRITES]


def rsa_parts(bits=1024):
    """An RSA key's parts as big-endian bytes, through OpenSSL's text."""
    pem = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}"],
                         capture_output=True, check=True).stdout
    text = subprocess.run(["openssl", "pkey", "-text", "-noout"], input=pem, capture_output=True,
                          check=True).stdout.decode()
    parts = {}
    for name in ("modulus", "privateExponent", "prime1", "prime2", "exponent1", "exponent2", "coefficient"):
        found = re.search(name + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text)
        parts[name] = bytes.fromhex(re.sub(r"[\s:]", "", found.group(1))).lstrip(b"\0")
    parts["publicExponent"] = b"\x01\x00\x01"
    return parts


def rsa_private(parts, label=None, container=None, drop=(), replace=None):
    attrs = {P.CKA_MODULUS: parts["modulus"], P.CKA_PUBLIC_EXPONENT: parts["publicExponent"],
             P.CKA_PRIVATE_EXPONENT: parts["privateExponent"], P.CKA_PRIME_1: parts["prime1"],
             P.CKA_PRIME_2: parts["prime2"], P.CKA_EXPONENT_1: parts["exponent1"],
             P.CKA_EXPONENT_2: parts["exponent2"], P.CKA_COEFFICIENT: parts["coefficient"]}
    attrs.update(replace or {})
    template = [(P.CKA_CLASS, P.CKO_PRIVATE_KEY), (P.CKA_KEY_TYPE, P.CKK_RSA), (P.CKA_TOKEN, True),
                (P.CKA_PRIVATE, True), (P.CKA_SIGN, True)]
    if label is not None:
        template.append((P.CKA_LABEL, label))
    if container is not None:
        template.append((CKA_CONTAINER_NAME, container))
    return template + [(t, v) for t, v in attrs.items() if t not in drop]


def rsa_public(parts, label=None, drop=()):
    template = [(P.CKA_CLASS, P.CKO_PUBLIC_KEY), (P.CKA_KEY_TYPE, P.CKK_RSA), (P.CKA_TOKEN, True),
                (P.CKA_VERIFY, True)]
    if label is not None:
        template.append((P.CKA_LABEL, label))
    attrs = {P.CKA_MODULUS: parts["modulus"], P.CKA_PUBLIC_EXPONENT: parts["publicExponent"]}
    return template + [(t, v) for t, v in attrs.items() if t not in drop]


def sm2_template(cls, point, scalar=None, label=None):
    template = [(P.CKA_CLASS, cls), (P.CKA_KEY_TYPE, CKK_SM2), (P.CKA_TOKEN, True),
                (P.CKA_PRIVATE, cls == P.CKO_PRIVATE_KEY), (P.CKA_MODULUS, point)]
    if scalar is not None:
        template.append((P.CKA_PRIVATE_EXPONENT, scalar))
    if label is not None:
        template.append((P.CKA_LABEL, label))
    return template


def free_public(s):
    return lib.getTokenInfo(slot).ulFreePublicMemory


def refusals():
    s = session(True)
    rsa = rsa_parts()
    rsa2048 = rsa_parts(2048)
    point = bytes.fromhex("04" + "11" * 32 + "22" * 32)
    scalar = bytes(range(1, 33))
    long_label = "账户 6222 0210 0112 3456 789 的签名密钥 " * 4
    cert_der = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "/dev/null", "-subj",
         "/CN=Refused certificate", "-days", "2", "-outform", "DER"], capture_output=True, check=True).stdout
    table = [
        ("RSA private key without label or container name", rsa_private(rsa), P.CKR_TEMPLATE_INCOMPLETE),
        ("RSA private key without its first prime", rsa_private(rsa, "no prime", drop=(P.CKA_PRIME_1,)),
         P.CKR_TEMPLATE_INCONSISTENT),
        ("RSA private key whose CRT exponent is longer than half the modulus",
         rsa_private(rsa, long_label, replace={P.CKA_EXPONENT_1: b"\x01" * 65}), P.CKR_ATTRIBUTE_VALUE_INVALID),
        ("RSA 2048 private key with a five-byte public exponent",
         rsa_private(rsa2048, "big exponent", replace={P.CKA_PUBLIC_EXPONENT: b"\x01\x00\x00\x00\x01"}),
         P.CKR_ARGUMENTS_BAD),
        ("RSA public key without label", rsa_public(rsa), P.CKR_TEMPLATE_INCOMPLETE),
        ("RSA public key without its exponent", rsa_public(rsa, "no exponent", drop=(P.CKA_PUBLIC_EXPONENT,)),
         P.CKR_TEMPLATE_INCOMPLETE),
        ("SM2 private key without label", sm2_template(P.CKO_PRIVATE_KEY, point, scalar),
         P.CKR_TEMPLATE_INCOMPLETE),
        ("SM2 private key with a point lacking its 04",
         sm2_template(P.CKO_PRIVATE_KEY, point[1:], scalar, "no prefix"), P.CKR_ATTRIBUTE_VALUE_INVALID),
        ("SM2 private key with a 31-byte scalar",
         sm2_template(P.CKO_PRIVATE_KEY, point, scalar[1:], "short scalar"), P.CKR_ATTRIBUTE_VALUE_INVALID),
        ("SM2 public key without label", sm2_template(P.CKO_PUBLIC_KEY, point), P.CKR_TEMPLATE_INCOMPLETE),
        ("certificate of attribute-certificate type",
         [(P.CKA_CLASS, P.CKO_CERTIFICATE), (P.CKA_CERTIFICATE_TYPE, P.CKC_X_509_ATTR_CERT), (P.CKA_TOKEN, True),
          (P.CKA_VALUE, cert_der)], P.CKR_ATTRIBUTE_VALUE_INVALID),
        ("certificate without its type",
         [(P.CKA_CLASS, P.CKO_CERTIFICATE), (P.CKA_TOKEN, True), (P.CKA_VALUE, cert_der)],
         P.CKR_TEMPLATE_INCONSISTENT),
        ("data object larger than the public area",
         [(P.CKA_CLASS, P.CKO_DATA), (P.CKA_TOKEN, True), (P.CKA_LABEL, "too big"),
          (P.CKA_VALUE, bytes(free_public(s) + 1))], P.CKR_DEVICE_MEMORY),
        ("AES key of 20 bytes",
         [(P.CKA_CLASS, P.CKO_SECRET_KEY), (P.CKA_KEY_TYPE, P.CKK_AES), (P.CKA_TOKEN, True),
          (P.CKA_VALUE, bytes(20))], P.CKR_ATTRIBUTE_VALUE_INVALID),
        ("key container given as an object",
         [(P.CKA_CLASS, CKO_CONTAINER), (P.CKA_TOKEN, True), (CKA_CONTAINER_NAME, b"box\0")],
         P.CKR_ATTRIBUTE_VALUE_INVALID),
    ]
    objects_before = len(s.findObjects([(P.CKA_TOKEN, True)]))
    failures = []
    for what, template, expected in table:
        before = log_size()
        try:
            s.createObject(template)
            got = P.CKR_OK
        except P.PyKCS11Error as error:
            got = error.value
        writes = writes_since(before)
        if got != expected:
            failures.append(f"{what}: {c.rv_name(got)}, expected {c.rv_name(expected)}")
        if writes:
            failures.append(f"{what}: the card was written: {writes}")
    check(not failures, "\n  ".join([""] + failures))
    check(len(s.findObjects([(P.CKA_TOKEN, True)])) == objects_before, "a refused creation left an object")
    key_pair_without_room(s)
    print(f"{len(table)} refused creations wrote nothing")


def key_pair_without_room(s):
    """A pair generated on the card when the public area cannot take its records: refused
    before the card generates anything."""
    filler_size = free_public(s) - 200
    filler = s.createObject([(P.CKA_CLASS, P.CKO_DATA), (P.CKA_TOKEN, True), (P.CKA_LABEL, "filler"),
                             (P.CKA_VALUE, bytes(filler_size))])
    before = log_size()
    try:
        s.generateKeyPair([(P.CKA_TOKEN, True), (P.CKA_MODULUS_BITS, 1024), (P.CKA_LABEL, "no room")],
                          [(P.CKA_TOKEN, True), (P.CKA_PRIVATE, True), (P.CKA_LABEL, "no room")],
                          P.Mechanism(P.CKM_RSA_PKCS_KEY_PAIR_GEN))
        got = P.CKR_OK
    except P.PyKCS11Error as error:
        got = error.value
    writes = writes_since(before)
    s.destroyObject(filler)
    check(got == P.CKR_DEVICE_MEMORY, f"a pair without room: {c.rv_name(got)}")
    check(not writes, f"a pair without room wrote to the card: {writes}")


if __name__ == "__main__":
    step, args = sys.argv[1], sys.argv[2:]
    {"sm2-private": sm2_private, "sm2-public": sm2_public, "sm2-sign": sm2_sign, "public-point": public_point,
     "refusals": refusals}[step](*args)
