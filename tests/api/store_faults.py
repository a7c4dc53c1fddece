"""Writes that fail, and a token pulled out, at every write command of every kind of
change the store makes: after each, the process that made the change, a process that
was attached all along and a process started once the token was read again all show
the same objects, and they are the objects the token held before the change when the
call failed, or the objects a clean run of the change leaves when it answered CKR_OK.
The failing process then makes an unrelated write, which brings nothing of the failed
change back. For some changes the token is also pulled out just after it carried a write
out: then exactly one write, the one that makes the change, leaves the change on the
token while the call answers an error.

The token is the simulator's card in a real pcscd (TOKEN_FAMILY=card: SIM_PID, SIM_FAULTS)
or the bank token on the simulated USB bus (TOKEN_FAMILY=bank: USBSIM, LOCATION).
TOKEN_LOG is the simulator's log, KEY_DIR holds the key and the certificate the changes
use (key.json, cert.der). The token was formatted with the test PINs before. ONLY_VARIANT,
when set, runs only the changes whose names hold it."""
import json
import os
import signal
import subprocess
import sys

import PyKCS11 as P
import p11client as c
from p11client import check
import token_objects as objects

FAMILY = os.environ["TOKEN_FAMILY"]
LOG = os.environ["TOKEN_LOG"]
DATA, CERT, PUB, PRIV = P.CKO_DATA, P.CKO_CERTIFICATE, P.CKO_PUBLIC_KEY, P.CKO_PRIVATE_KEY


def notes(text):
    with open(LOG, errors="replace") as log:
        return sum(1 for line in log if text in line)


class CardInReader:
    """The simulator's card behind pcscd: faults through its fault file and SIGHUP, taken
    out and put back by signals."""

    def __init__(self):
        self.pid = int(os.environ["SIM_PID"])
        self.faults = os.environ["SIM_FAULTS"]

    def arm(self, text):
        armed = notes("faults armed")
        with open(self.faults, "w") as f:
            f.write(text + "\n")
        os.kill(self.pid, signal.SIGHUP)
        check(c.wait_for(lambda: notes("faults armed") > armed), f"the card did not take {text!r}")

    def pull(self):
        os.kill(self.pid, signal.SIGUSR1)

    def put_back(self):
        os.kill(self.pid, signal.SIGUSR2)


class TokenOnBus:
    """The bank token on the simulated USB bus: faults, unplugging and plugging in again
    through the bus's control."""

    def __init__(self):
        self.bus = os.environ["USBSIM"]
        self.location = os.environ["LOCATION"]

    def ctl(self, *words):
        subprocess.run([self.bus, "ctl", *words], check=True, capture_output=True)

    def arm(self, text):
        self.ctl("token-fault", self.location, *text.split())

    def pull(self):
        self.ctl("unplug", self.location)

    def put_back(self):
        self.ctl("replug", self.location)


TOKEN = CardInReader() if FAMILY == "card" else TokenOnBus()


class User:
    """A process of the user, logged in, that keeps its session."""

    def __init__(self, on_go=False):
        """With on_go the process starts now and takes the token at start()."""
        self.peer = c.Peer(on_go=on_go)
        if not on_go:
            self.session()

    def start(self):
        check(self.peer.go() == "ready", "a process did not start")
        self.session()

    def session(self):
        """A session and a login once the token is there (again)."""
        check(c.wait_for(lambda: self.peer.ask("open rw") == "ok", tries=600), "no session on the token")
        answer = self.peer.ask(f"login {c.USER_PIN}")
        check(answer in ("ok", "CKR_USER_ALREADY_LOGGED_IN"), f"login: {answer}")

    def gone(self):
        return self.peer.ask("tokeninfo") != "ok"

    def ask(self, line):
        return self.peer.ask(line)

    def objects(self):
        return json.loads(self.peer.ask("dump"))

    def close(self):
        self.peer.close()


def quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


# Long names, an account number, Chinese, times with seconds.
NAME = "Zhang Wei 张伟 · account 6222 0212 3456 7890 123 · 2026-12-18 09:41:27"
OTHER = "Lin Mei 林梅 · account 6217 0000 1000 2000 300 · 2026-12-18 16:05:59"
KEY_ID = "4a5b6c7d8e9f"


def sweep(user):
    """Every token object but the one kept throughout is destroyed (containers go with
    their last member)."""
    for obj in user.objects():
        cls, label = objects.object_class(obj), objects.object_label(obj)
        if cls == objects.CKO_CONTAINER or label == "kept throughout":
            continue
        check(user.ask(f"destroy {quoted(label)} {cls}") == "ok", f"clearing {label!r}")


# The changes: what is on the token first, and the change. Each runs as one call of a
# process, and the table meets every write command it makes. The bank token takes no
# keys from outside (C_CreateObject of a key, the envelope of C_UnwrapKey): its keys are
# made on it.
N, O, K = quoted(NAME), quoted(OTHER), KEY_ID
PAIR = f"genpair {N} {K}"
BOTH, CARD = ("card", "bank"), ("card",)
VARIANTS = [
    ("C_SetAttributeValue, several attributes of a public key in a container", BOTH, [PAIR],
     f"setmany {N} {PUB} {O}"),
    ("C_SetAttributeValue, the label of a private data object", BOTH, [f"mkdata {N} 1 300"],
     f"relabel {N} {DATA} {quoted(OTHER + ' ' * 40 + '尾')}"),
    ("C_SetAttributeValue, the label of a private key in a container", BOTH, [PAIR], f"relabel {N} {PRIV} {O}"),
    ("C_CreateObject, a public data object", BOTH, [], f"mkdata {N} 0 700"),
    ("C_CreateObject, a certificate", BOTH, [], f"mkcert {N} {K}"),
    ("C_CreateObject, a public key", CARD, [], f"mkpub {N} {K}"),
    ("C_CreateObject, a private key into the public key's container", CARD, [f"mkpub {N} {K}"], f"mkpriv {N} {K}"),
    ("C_DestroyObject, a private data object", BOTH, [f"mkdata {N} 1 300"], f"destroy {N} {DATA}"),
    ("C_DestroyObject, a certificate beside its keys", CARD, [f"mkpub {N} {K}", f"mkcert {N} {K}"],
     f"destroy {N} {CERT}"),
    ("C_DestroyObject, a certificate, the last member of its container", BOTH, [f"mkcert {N} {K}"],
     f"destroy {N} {CERT}"),
    ("C_DestroyObject, a public key beside its private key", BOTH, [PAIR], f"destroy {N} {PUB}"),
    ("C_DestroyObject, a private key, the last member of its container", BOTH, [PAIR, f"destroy {N} {PUB}"],
     f"destroy {N} {PRIV}"),
    ("C_GenerateKeyPair on the token", BOTH, [], PAIR),
    ("C_UnwrapKey of a key pair onto the token", CARD, [], f"unwrap {N} {K}"),
    ("C_UnwrapKey of a secret key onto the token", BOTH, [], f"unwrapsecret {N}"),
    ("the token label through the vendor list", BOTH, [f"tokenlabel {quoted('talmor test')}"],
     f"tokenlabel {quoted('代发工资 2026-12-18 09:41')}"),
]
# The changes whose writes the token also carries out before it is pulled out.
PULLED_AFTER_WRITING = {"C_SetAttributeValue, the label of a private data object", "C_CreateObject, a public data object",
                        "C_DestroyObject, a private data object"}


def described(shown):
    """A short account of what processes show: each object's handle, class and label,
    with the attributes where it differs from the expected one."""
    def brief(objects_, label, expected):
        want = {o["handle"]: o for o in expected[0]}
        parts = []
        for obj in objects_:
            other = want.get(obj["handle"], {})
            differing = sorted(k for k in set(obj) | set(other) if obj.get(k) != other.get(k))
            parts.append(f"{obj['handle']}:{objects.object_label(obj)[:24]!r}" + (f" differs in {differing}" if differing else ""))
        return "[" + ", ".join(parts) + f"] label {bytes.fromhex(label).decode(errors='replace').strip()!r}"
    return brief


def token_label(user):
    return user.ask("labelhex")


def shown_by(*users):
    """What each process shows, its objects and the token's label, once whole and once
    without what a key generation draws at random (to compare with another run)."""
    whole = [(u.objects(), token_label(u)) for u in users]
    return whole, [(objects.without_random(o), label) for o, label in whole]


def views(*users):
    return shown_by(*users)[1]


def read_again(users):
    """The token out and back in: every process reads it anew."""
    TOKEN.pull()
    check(c.wait_for(lambda: all(u.gone() for u in users), tries=600), "the token did not go")
    TOKEN.put_back()
    for user in users:
        user.session()


class Table:
    def __init__(self):
        self.maker = User()  # the process whose calls fail
        self.watcher = User()  # attached all along
        self.failures = []
        self.summary = []
        self.changed_unanswered = 0

    def fail(self, text):
        self.failures.append(text)
        print("  FAIL " + text, flush=True)

    @staticmethod
    def account(shown, expected):
        brief = described(shown)
        return "; ".join(brief(objs, label, expected) for objs, label in shown) + \
            f"; expected {brief(expected[0], expected[1], expected)}"

    def prepare(self, setup):
        sweep(self.maker)
        for line in setup:
            answer = self.maker.ask(line)
            check(answer == "ok", f"setting up: {line}: {answer}")

    def clean_run(self, setup, change):
        """The change without a fault: the objects it leaves and its write commands."""
        self.prepare(setup)
        before = views(self.maker)[0]
        writes = notes("write command")
        answer = self.maker.ask(change)
        check(answer == "ok", f"the change itself: {answer}")
        return before, views(self.maker)[0], notes("write command") - writes

    def case(self, name, setup, change, how, index, before, after):
        self.prepare(setup)
        check(views(self.maker)[0] == before, "the state before the change")
        fired = notes("write fault")
        TOKEN.arm(f"write {index} {how}")
        answer = self.maker.ask(change)
        check(notes("write fault") == fired + 1, "the fault did not meet a write")
        users = [self.maker, self.watcher]
        if how.startswith("remove"):
            check(c.wait_for(lambda: all(u.gone() for u in users), tries=600), "the pulled token did not go")
            TOKEN.put_back()
            for user in users:
                user.session()
        expected = after if answer == "ok" else before
        where = f"{name}: {how} at write {index}, answered {answer}"
        shown = views(self.maker, self.watcher)
        if how == "remove-after" and answer != "ok" and shown == [after, after]:
            # The write that makes the change ran; its answer went with the token.
            expected = after
            self.changed_unanswered += 1
        if shown != [expected, expected]:
            self.fail(f"{where}: the processes show {self.account(shown, expected)}")
        # The failing process writes something else: the failed change stays away.
        check(self.maker.ask("mkdata 'unrelated write' 0 20") == "ok", "an unrelated write")
        check(self.maker.ask(f"destroy 'unrelated write' {DATA}") == "ok", "its removal")
        if how != "remove":
            read_again(users)
        fresh = User(on_go=True)
        try:
            fresh.start()
            whole, shown = shown_by(self.maker, self.watcher, fresh)
            # Random key parts included, the processes agree among themselves.
            if shown != [expected] * 3 or any(w != whole[0] for w in whole):
                self.fail(f"{where}: read again, the processes show {self.account(shown, expected)}")
        finally:
            fresh.close()
        return answer

    def run(self):
        self.watcher.ask("drainaux")
        self.maker.ask("mkdata 'kept throughout' 0 40")
        only = os.environ.get("ONLY_VARIANT", "")
        for name, families, setup, change in VARIANTS:
            if FAMILY not in families or only not in name:
                continue
            before, after, writes = self.clean_run(setup, change)
            check(writes > 0, f"{name}: the change wrote nothing")
            answers = []
            self.changed_unanswered = 0
            hows = ("refuse", "remove") + (("remove-after",) if name in PULLED_AFTER_WRITING else ())
            for how in hows:
                for index in range(1, writes + 1):
                    answers.append(self.case(name, setup, change, how, index, before, after))
            if "remove-after" in hows and self.changed_unanswered != 1:
                self.fail(f"{name}: {self.changed_unanswered} writes left the change on the token unanswered")
            others = ", ".join(sorted(set(answers) - {"ok"}))
            line = f"{name}: {writes} writes, {len(answers)} cases, {answers.count('ok')} answered CKR_OK, the others {others}"
            self.summary.append(line)
            print(line, flush=True)
        sweep(self.maker)
        for user in (self.maker, self.watcher):
            user.close()


def main():
    table = Table()
    table.run()
    if table.failures:
        print(f"{len(table.failures)} cases failed", file=sys.stderr)
        sys.exit(1)
    print("store faults: ok")


main()
