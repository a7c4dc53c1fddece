"""Token objects as the store's fault tests make, change, destroy and compare them, one
PyKCS11 session at a time. Every key and certificate comes from files the test made
with OpenSSL: key.json holds an RSA key's parts in hex (n e d p q dp dq qinv), cert.der
a certificate."""
import json
import os
import subprocess
import sys

import PyKCS11 as P

CKA_CONTAINER_NAME = 0x80584353
CKO_CONTAINER = 0x8043544E

# What is compared of each object: every attribute a class of ours keeps in its record
# or shows, and the container's member list.
COMPARED = [P.CKA_CLASS, P.CKA_TOKEN, P.CKA_PRIVATE, P.CKA_LABEL, P.CKA_ID, P.CKA_VALUE, P.CKA_APPLICATION,
            P.CKA_SUBJECT, P.CKA_ISSUER, P.CKA_SERIAL_NUMBER, P.CKA_KEY_TYPE, P.CKA_MODULUS, P.CKA_PUBLIC_EXPONENT,
            P.CKA_START_DATE, P.CKA_END_DATE, P.CKA_ENCRYPT, P.CKA_DECRYPT, P.CKA_SIGN, P.CKA_VERIFY, P.CKA_WRAP,
            P.CKA_UNWRAP, P.CKA_MODIFIABLE, CKA_CONTAINER_NAME]
# Values a key generation draws at random: compared between processes, not between runs.
RANDOM = {P.CKA_MODULUS, P.CKA_VALUE}
# Big integers, whose leading zero bytes say nothing: a key's creator holds its exponent as
# the template gave it, and a process that loads the key as the card gives it back.
INTEGERS = {P.CKA_MODULUS, P.CKA_PUBLIC_EXPONENT}


def value_text(value):
    if isinstance(value, (tuple, list)):
        return bytes(value).hex()
    return str(value)


def token_objects(session):
    """Every token object the session sees, each as {attribute number: value text},
    sorted by handle; values that cannot be read are left out."""
    objects = []
    for obj in session.findObjects([(P.CKA_TOKEN, True)]):
        shown = {"handle": int(obj.value())}
        for attribute in COMPARED:
            try:
                value = session.getAttributeValue(obj, [attribute], allAsBinary=True)[0]
            except P.PyKCS11Error:
                continue
            if attribute in INTEGERS and value is not None:
                value = bytes(value).lstrip(b"\0")
            shown[str(attribute)] = value_text(value)
        objects.append(shown)
    return sorted(objects, key=lambda o: o["handle"])


def dump(session):
    return json.dumps(token_objects(session), sort_keys=True)


def object_class(shown):
    """The class of an object as token_objects gives it (an 8-byte CK_ULONG)."""
    return int.from_bytes(bytes.fromhex(shown[str(P.CKA_CLASS)]), sys.byteorder)


def object_label(shown):
    return bytes.fromhex(shown.get(str(P.CKA_LABEL), "")).decode(errors="replace")


def without_random(objects):
    """The objects with what a key generation draws at random taken out."""
    kept = []
    for obj in objects:
        keys = object_class(obj) in (P.CKO_PUBLIC_KEY, P.CKO_PRIVATE_KEY)
        kept.append({k: v for k, v in obj.items() if not (keys and k in {str(a) for a in RANDOM})})
    return kept


def find_one(session, label, cls):
    found = session.findObjects([(P.CKA_TOKEN, True), (P.CKA_LABEL, label), (P.CKA_CLASS, cls)])
    if len(found) != 1:
        raise RuntimeError(f"{len(found)} objects labelled {label!r} of class {cls}")
    return found[0]


def make_key_files(directory):
    """An RSA 2048 key (key.json) and a certificate of it (cert.der), made by OpenSSL."""
    os.makedirs(directory, exist_ok=True)
    pem = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-new", "-x509", "-key", pem, "-days", "730", "-outform", "DER",
                    "-subj", "/CN=Zhang Wei 张伟/O=Payroll 代发工资/serialNumber=6222021234567890123", "-utf8",
                    "-out", os.path.join(directory, "cert.der")], check=True, capture_output=True)
    text = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-text"], check=True, capture_output=True,
                          text=True).stdout
    names = {"modulus": "n", "privateExponent": "d", "prime1": "p", "prime2": "q", "exponent1": "dp",
             "exponent2": "dq", "coefficient": "qinv"}
    parts, current = {"e": "010001"}, None
    for line in text.splitlines():
        field = line.split(":")[0].strip()
        if not line.startswith(" ") and field in names:
            current = names[field]
            parts[current] = ""
        elif line.startswith(" ") and current:
            parts[current] += line.strip().replace(":", "")
        else:
            current = None
    parts = {k: bytes.fromhex(v).lstrip(b"\0").hex() for k, v in parts.items()}
    with open(os.path.join(directory, "key.json"), "w") as f:
        json.dump(parts, f)


def key_parts(directory):
    with open(os.path.join(directory, "key.json")) as f:
        return {name: bytes.fromhex(value) for name, value in json.load(f).items()}


def create_data(session, label, private, size):
    value = bytes((i * 7 + len(label)) % 251 for i in range(size))
    return session.createObject([(P.CKA_CLASS, P.CKO_DATA), (P.CKA_TOKEN, True), (P.CKA_PRIVATE, private),
                                 (P.CKA_LABEL, label), (P.CKA_APPLICATION, "代发工资 batch 2026-12-18 09:41:27"),
                                 (P.CKA_VALUE, value)])


def create_certificate(session, label, key_id, directory):
    with open(os.path.join(directory, "cert.der"), "rb") as f:
        der = f.read()
    subject = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-nameopt", "RFC2253"],
                             input=der, capture_output=True, check=True).stdout.strip()
    return session.createObject([(P.CKA_CLASS, P.CKO_CERTIFICATE), (P.CKA_CERTIFICATE_TYPE, P.CKC_X_509),
                                 (P.CKA_TOKEN, True), (P.CKA_LABEL, label), (P.CKA_ID, key_id),
                                 (P.CKA_SUBJECT, subject), (P.CKA_VALUE, der)])


def create_public_key(session, label, key_id, directory):
    parts = key_parts(directory)
    return session.createObject([(P.CKA_CLASS, P.CKO_PUBLIC_KEY), (P.CKA_KEY_TYPE, P.CKK_RSA), (P.CKA_TOKEN, True),
                                 (P.CKA_LABEL, label), (P.CKA_ID, key_id), (P.CKA_ENCRYPT, True),
                                 (P.CKA_VERIFY, True), (P.CKA_MODULUS, parts["n"]),
                                 (P.CKA_PUBLIC_EXPONENT, parts["e"])])


def create_private_key(session, label, key_id, directory):
    p = key_parts(directory)
    return session.createObject([(P.CKA_CLASS, P.CKO_PRIVATE_KEY), (P.CKA_KEY_TYPE, P.CKK_RSA), (P.CKA_TOKEN, True),
                                 (P.CKA_PRIVATE, True), (P.CKA_LABEL, label), (P.CKA_ID, key_id),
                                 (P.CKA_DECRYPT, True), (P.CKA_SIGN, True), (P.CKA_MODULUS, p["n"]),
                                 (P.CKA_PUBLIC_EXPONENT, p["e"]), (P.CKA_PRIVATE_EXPONENT, p["d"]),
                                 (P.CKA_PRIME_1, p["p"]), (P.CKA_PRIME_2, p["q"]), (P.CKA_EXPONENT_1, p["dp"]),
                                 (P.CKA_EXPONENT_2, p["dq"]), (P.CKA_COEFFICIENT, p["qinv"])])


def generate_pair(session, label, key_id):
    return session.generateKeyPair(
        [(P.CKA_TOKEN, True), (P.CKA_LABEL, label), (P.CKA_ID, key_id), (P.CKA_MODULUS_BITS, 1024),
         (P.CKA_PUBLIC_EXPONENT, (1, 0, 1)), (P.CKA_ENCRYPT, True), (P.CKA_VERIFY, True)],
        [(P.CKA_TOKEN, True), (P.CKA_PRIVATE, True), (P.CKA_LABEL, label), (P.CKA_ID, key_id),
         (P.CKA_DECRYPT, True), (P.CKA_SIGN, True)],
        P.Mechanism(P.CKM_RSA_PKCS_KEY_PAIR_GEN))


# Several attributes at once, as an application renames a key and gives it dates.
MANY_CHANGES = [(P.CKA_ID, b"\x20\x26\x12\x18\x09\x41\x27"), (P.CKA_SUBJECT, b"0\x0f1\x0d0\x0b\x06\x03U\x04\x03\x0c\x04Lin"),
                (P.CKA_START_DATE, b"20261218"), (P.CKA_END_DATE, b"20291231")]


def change_many(session, label, cls, new_label):
    session.setAttributeValue(find_one(session, label, cls), [(P.CKA_LABEL, new_label)] + MANY_CHANGES)


def change_label(session, label, cls, new_label):
    session.setAttributeValue(find_one(session, label, cls), [(P.CKA_LABEL, new_label)])


def destroy(session, label, cls):
    session.destroyObject(find_one(session, label, cls))


# --- The key envelope of C_UnwrapKey with CKM_RSA_PKCS ------------------------------------------

def der(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + body


def der_integer(value):
    raw = value.lstrip(b"\0") or b"\0"
    return der(0x02, (b"\0" + raw) if raw[0] & 0x80 else raw)


def rsa_private_key_der(p):
    fields = [b"\0"] + [p[k] for k in ("n", "e", "d", "p", "q", "dp", "dq", "qinv")]
    return der(0x30, b"".join(der_integer(f) for f in fields))


def pkcs1_encrypt(message, modulus, exponent):
    """RSA PKCS #1 v1.5 encryption with the public key of the module's unwrapping pair."""
    size = len(modulus)
    padding = bytes(b % 255 + 1 for b in os.urandom(size - len(message) - 3))
    block = int.from_bytes(b"\x00\x02" + padding + b"\x00" + message, "big")
    return pow(block, int.from_bytes(exponent, "big"), int.from_bytes(modulus, "big")).to_bytes(size, "big")


def envelope(parts, modulus, exponent):
    """The envelope that carries the key of parts: the 3DES session key under the
    unwrapping key, the RSAPrivateKey under the session key (3DES-ECB, whole blocks)."""
    session_key = os.urandom(24)
    plain = rsa_private_key_der(parts)
    plain += b"\0" * (-len(plain) % 8)
    sealed = subprocess.run(["openssl", "enc", "-des-ede3", "-nosalt", "-nopad", "-K", session_key.hex()],
                            input=plain, capture_output=True, check=True).stdout
    oid = der(0x06, b"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01")
    return der(0x30, der_integer(b"\x01") + oid + oid + der(0x04, pkcs1_encrypt(session_key, modulus, exponent)) +
               der(0x04, sealed))


def unwrapping_pair(session):
    """A session RSA pair that unwraps, and its public modulus and exponent."""
    public, private = session.generateKeyPair(
        [(P.CKA_TOKEN, False), (P.CKA_MODULUS_BITS, 1024), (P.CKA_PUBLIC_EXPONENT, (1, 0, 1))],
        [(P.CKA_TOKEN, False), (P.CKA_UNWRAP, True), (P.CKA_DECRYPT, True)],
        P.Mechanism(P.CKM_RSA_PKCS_KEY_PAIR_GEN))
    modulus, exponent = (bytes(v) for v in session.getAttributeValue(public, [P.CKA_MODULUS, P.CKA_PUBLIC_EXPONENT],
                                                                      allAsBinary=True))
    return public, private, modulus, exponent


def unwrap_secret(session, label):
    """A 3DES key onto the token, unwrapped with raw RSA under a session pair."""
    public, private, modulus, exponent = unwrapping_pair(session)
    key = bytes((i * 37 + 11) % 256 for i in range(24))
    wrapped = pow(int.from_bytes(key, "big"), int.from_bytes(exponent, "big"), int.from_bytes(modulus, "big"))
    template = [(P.CKA_CLASS, P.CKO_SECRET_KEY), (P.CKA_KEY_TYPE, P.CKK_DES3), (P.CKA_TOKEN, True),
                (P.CKA_PRIVATE, True), (P.CKA_LABEL, label), (P.CKA_EXTRACTABLE, True), (P.CKA_SENSITIVE, False)]
    try:
        session.unwrapKey(private, wrapped.to_bytes(len(modulus), "big"), template, P.Mechanism(P.CKM_RSA_X_509))
    finally:
        session.destroyObject(public)
        session.destroyObject(private)


def unwrap_pair(session, label, key_id, directory):
    """Imports the key of key.json through an envelope, unwrapped with a session pair."""
    public, private, modulus, exponent = unwrapping_pair(session)
    wrapped = envelope(key_parts(directory), modulus, exponent)
    template = [(P.CKA_CLASS, P.CKO_PRIVATE_KEY), (P.CKA_KEY_TYPE, P.CKK_RSA), (P.CKA_TOKEN, True),
                (P.CKA_LABEL, label), (P.CKA_ID, key_id)]
    try:
        session.unwrapKey(private, wrapped, template, P.Mechanism(P.CKM_RSA_PKCS))
    finally:
        session.destroyObject(public)
        session.destroyObject(private)
