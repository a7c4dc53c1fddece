"""An application that keeps the module loaded and holds a logged-in session on the card,
as a browser or the token manager does, driven line by line by card_changes.py:
    login PIN     opens a read-write session, logs in and takes the handles of the card's
                  signing key and of its data object "ledger 2026-12-18 09:41:27"
    label         the label of the token in the reader's slot (C_GetTokenInfo)
    sign          C_Sign (CKM_SHA256_RSA_PKCS) of MESSAGE with the held key on the held session
    destroy       C_DestroyObject of the held data object's handle on the held session
    create        C_CreateObject of a data object on the held session
    find          C_FindObjects on the held session: the number of objects
    busy / calm   signs and reads the token information over and over in a thread of its own
                  until calm, which answers what the calls gave (JSON)
Each answer is one line: "ok", a value, or the name of the code a call ended with."""
import json
import sys
import threading

import PyKCS11
import p11client as c

P = PyKCS11
MESSAGE = "付款 2026-12-18 09:41:27 账号 6222 0212 3456 7890 123".encode()
DATA_LABEL = "ledger 2026-12-18 09:41:27"


class Holder:
    def __init__(self):
        self.lib = c.library()
        self.session = None
        self.key = None
        self.data = None
        self.stop = threading.Event()
        self.worker = None
        self.seen = {"codes": {}, "signatures": []}

    def slot(self):
        return c.token_slot(self.lib)

    def login(self, pin):
        session = c.open_session(self.lib, self.slot())
        session.login(pin)
        self.key = session.findObjects([(P.CKA_CLASS, P.CKO_PRIVATE_KEY)])[0]
        self.data = session.findObjects([(P.CKA_LABEL, DATA_LABEL)])[0]
        self.session = session
        return "ok"

    def label(self):
        return self.lib.getTokenInfo(self.slot()).label.strip()

    def sign(self):
        # PyKCS11's sign, step by step, so that a failure says which call it was.
        low = self.session.lib
        signature = P.ckbytelist()
        data = P.ckbytelist(MESSAGE)
        steps = ((low.C_SignInit, (self.session.session, P.Mechanism(P.CKM_SHA256_RSA_PKCS).to_native(), self.key)),
                 (low.C_Sign, (self.session.session, data, signature)),
                 (low.C_Sign, (self.session.session, data, signature)))
        for index, (call, args) in enumerate(steps):
            rv = call(*args)
            if rv != P.CKR_OK:
                return c.rv_name(rv) + (" at C_SignInit" if index == 0 else f" at C_Sign {index}")
        return bytes(signature).hex()

    def destroy(self):
        self.session.destroyObject(self.data)
        return "ok"

    def create(self):
        self.session.createObject([(P.CKA_CLASS, P.CKO_DATA), (P.CKA_TOKEN, True), (P.CKA_PRIVATE, False),
                                   (P.CKA_LABEL, "written after the change"), (P.CKA_VALUE, b"\x01" * 40)])
        return "ok"

    def find(self):
        return str(len(self.session.findObjects([])))

    def keep_calling(self):
        while not self.stop.is_set():
            for call in (self.sign, self.label):
                answer = answer_of(call)
                if call == self.sign and len(answer) > 64:
                    self.seen["signatures"].append(answer)
                    answer = "signed"
                elif answer.startswith("CKR_") and " at " not in answer:
                    answer += " at " + call.__name__
                self.seen["codes"][answer] = self.seen["codes"].get(answer, 0) + 1

    def busy(self):
        self.stop.clear()
        self.seen = {"codes": {}, "signatures": []}
        self.worker = threading.Thread(target=self.keep_calling)
        self.worker.start()
        return "ok"

    def calm(self):
        self.stop.set()
        self.worker.join()
        return json.dumps(self.seen)


def answer_of(call, *args):
    try:
        return call(*args)
    except PyKCS11.PyKCS11Error as error:
        return c.rv_name(error.value)
    except c.Failure:
        return "no token"


def main():
    try:
        holder = Holder()
    except PyKCS11.PyKCS11Error as error:
        print(c.rv_name(error.value), flush=True)
        return
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        print(answer_of(getattr(holder, words[0]), *words[1:]), flush=True)


if __name__ == "__main__":
    main()
