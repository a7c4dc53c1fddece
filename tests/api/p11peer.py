"""A second process with the module loaded, driven line by line by a test:
    open ro|rw        opens a session (the peer keeps one)
    login PIN|placeholder, logout, setpin OLD NEW, state, tokeninfo
    lockslot / unlockslot (vendor entries 14 and 16), tokenflags
    pubkey N E        makes a session RSA public key of modulus N and exponent E (hex)
    verify SIG MSG    C_VerifyInit and C_Verify (CKM_SHA256_RSA_PKCS) of MSG with that key
                      (hex): "ok" or the code name
    labelhex          the token label's 32 bytes as C_GetTokenInfo gives them, in hex
    random N          C_GenerateRandom of N bytes; answers "ok" when it returns
    create LABEL N    a public token data object of N bytes under that label
    labels            the labels of the token's data objects, separated by blanks
    waitaux           blocks in E_WaitForSlotEventEx and answers "slot event extra"
    drainaux          empties the vendor event queue
    dump              every token object the session sees, with its attributes (JSON)
    mkdata LABEL PRIVATE SIZE, mkcert LABEL ID, mkpub LABEL ID, mkpriv LABEL ID,
    genpair LABEL ID, unwrap LABEL ID, unwrapsecret LABEL
                      makes token objects (token_objects.py; ID in hex, keys and the
                      certificate from the files in KEY_DIR)
    setmany LABEL CLASS NEW, relabel LABEL CLASS NEW, destroy LABEL CLASS
                      changes or destroys the one token object of that label and class
    tokenlabel TEXT   the token's label through the vendor list
    inittoken PIN LABEL
                      C_InitToken with that SO PIN, once this process's sessions are closed
    format LABEL PUBLIC PRIVATE RSA SM2
                      E_FormatToken with the test PINs, areas of those sizes (hex) and so
                      many RSA and SM2 key positions, once this process's sessions are closed
Words may be quoted as in a shell. Each answer is one line: a code name, a value, or "ok". Started with --on-go, the peer
loads the module only once it reads the line "go", so that it can be started ahead and
still initialise the module at a moment of the test's choosing; a start that fails
answers the code name instead of "ready"."""
import ctypes
import os
import shlex
import sys

import PyKCS11
import p11client as c
import token_objects as objects


KEY_DIR = os.environ.get("KEY_DIR", ".")
OBJECT_COMMANDS = {
    "mkdata": lambda s, label, private, size: objects.create_data(s, label, private == "1", int(size)),
    "mkcert": lambda s, label, key_id: objects.create_certificate(s, label, bytes.fromhex(key_id), KEY_DIR),
    "mkpub": lambda s, label, key_id: objects.create_public_key(s, label, bytes.fromhex(key_id), KEY_DIR),
    "mkpriv": lambda s, label, key_id: objects.create_private_key(s, label, bytes.fromhex(key_id), KEY_DIR),
    "genpair": lambda s, label, key_id: objects.generate_pair(s, label, bytes.fromhex(key_id)),
    "unwrap": lambda s, label, key_id: objects.unwrap_pair(s, label, bytes.fromhex(key_id), KEY_DIR),
    "unwrapsecret": lambda s, label: objects.unwrap_secret(s, label),
    "setmany": lambda s, label, cls, new: objects.change_many(s, label, int(cls), new),
    "relabel": lambda s, label, cls, new: objects.change_label(s, label, int(cls), new),
    "destroy": lambda s, label, cls: objects.destroy(s, label, int(cls)),
}


def main():
    if "--on-go" in sys.argv[1:]:
        sys.stdin.readline()
    try:
        lib = c.library()
        aux = c.AuxList()
        slot = c.token_slot(lib)
    except PyKCS11.PyKCS11Error as error:
        print(c.rv_name(error.value), flush=True)
        return
    session = None
    public_key = None
    print("ready", flush=True)
    for line in sys.stdin:
        words = shlex.split(line)
        if not words:
            continue
        command, args = words[0], words[1:]
        answer = "ok"
        try:
            if command == "quit":
                break
            if command == "open":
                session = c.open_session(lib, slot, rw=args[0] == "rw")
            elif command == "login":
                pin = c.PLACEHOLDER if args[0] == "placeholder" else args[0]
                session.login(pin)
            elif command == "logout":
                session.logout()
            elif command == "setpin":
                session.setPin(args[0], args[1])
            elif command == "state":
                answer = str(c.session_state(session))
            elif command == "tokenflags":
                answer = str(lib.getTokenInfo(slot).flags)
            elif command == "tokeninfo":
                lib.getTokenInfo(slot)
            elif command == "labelhex":
                # The bytes themselves: PyKCS11 would decode them and hide what is wrong.
                info = ctypes.create_string_buffer(512)
                rv = ctypes.CDLL(c.MODULE).C_GetTokenInfo(c.CK_ULONG(slot), info)
                answer = info.raw[:32].hex() if rv == 0 else c.rv_name(rv)
            elif command == "random":
                session.generateRandom(int(args[0]))
            elif command == "create":
                session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
                                      (PyKCS11.CKA_PRIVATE, False), (PyKCS11.CKA_LABEL, args[0]),
                                      (PyKCS11.CKA_VALUE, bytes(int(args[1])))])
            elif command == "labels":
                found = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)])
                labels = [str(session.getAttributeValue(o, [PyKCS11.CKA_LABEL])[0]) for o in found]
                answer = " ".join(sorted(labels)) or "-"
            elif command == "pubkey":
                n, e = (bytes.fromhex(arg) for arg in args)
                public_key = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
                                                   (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
                                                   (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_VERIFY, True),
                                                   (PyKCS11.CKA_MODULUS, n), (PyKCS11.CKA_PUBLIC_EXPONENT, e)])
            elif command == "verify":
                signature, message = (bytes.fromhex(arg) for arg in args)
                good = session.verify(public_key, message, signature, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS))
                answer = "ok" if good else "CKR_SIGNATURE_INVALID"
            elif command == "lockslot":
                answer = c.rv_name(aux.lock_slot()(slot))
            elif command == "unlockslot":
                answer = c.rv_name(aux.unlock_slot()(slot))
            elif command == "waitaux":
                s, e, x = c.CK_ULONG(), c.CK_ULONG(), c.CK_ULONG()
                rv = aux.wait_for_slot_event_ex()(0, ctypes.byref(s), ctypes.byref(e), ctypes.byref(x), None)
                answer = f"{s.value} {e.value} {x.value}" if rv == 0 else c.rv_name(rv)
            elif command == "drainaux":
                s, e, x = c.CK_ULONG(), c.CK_ULONG(), c.CK_ULONG()
                while aux.wait_for_slot_event_ex()(1, ctypes.byref(s), ctypes.byref(e), ctypes.byref(x), None) == 0:
                    pass
            elif command == "dump":
                answer = objects.dump(session)
            elif command in OBJECT_COMMANDS:
                OBJECT_COMMANDS[command](session, *args)
            elif command == "inittoken":
                session = None
                lib.closeAllSessions(slot)
                lib.initToken(slot, args[0], args[1])
            elif command == "format":
                session = None
                lib.closeAllSessions(slot)
                block, keep = c.format_params(label=args[0].encode(), public_size=int(args[1], 16),
                                              private_size=int(args[2], 16), rsa=int(args[3]), sm2=int(args[4]))
                answer = c.rv_name(aux.format_token()(slot, block))
            elif command == "tokenlabel":
                rv = aux.set_token_label()(slot, 0, 0, 0, args[0].encode())
                answer = "ok" if rv == PyKCS11.CKR_OK else c.rv_name(rv)
            else:
                answer = "unknown command"
        except PyKCS11.PyKCS11Error as error:
            answer = c.rv_name(error.value)
        print(answer, flush=True)


main()
