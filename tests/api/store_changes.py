"""The store's changes as the fault tables run them (store_faults.py, killed_writers.py):
the token under test and what the tables do to it, processes of the user that keep a
logged-in session, every kind of change the store makes with what it needs on the token
first, and what the processes show.

The token is the simulator's card in a real pcscd (TOKEN_FAMILY=card: SIM_PID, SIM_FAULTS,
SIM_STATE, the card's state file) or the bank token on the simulated USB bus
(TOKEN_FAMILY=bank: USBSIM, LOCATION). TOKEN_LOG is the simulator's log, KEY_DIR holds the
key and the certificate the changes use (key.json, cert.der)."""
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


class LogNotes:
    """The notes of the simulator's log that the tables count, read on from where the last
    count ended: the log of a whole run grows to tens of megabytes."""

    TEXTS = ("write command", "write fault", "faults armed")

    def __init__(self, path):
        self.path = path
        self.read_to = 0
        self.counts = dict.fromkeys(self.TEXTS, 0)

    def count(self, text):
        with open(self.path, "rb") as log:
            log.seek(self.read_to)
            new = log.read()
        # A line the simulator is still writing is counted at the next look.
        whole = new[:new.rfind(b"\n") + 1]
        self.read_to += len(whole)
        for line in whole.splitlines():
            for known in self.TEXTS:
                self.counts[known] += known.encode() in line
        return self.counts[text]


LOG_NOTES = LogNotes(LOG)


def notes(text):
    """How many lines of the simulator's log hold text (one of LogNotes.TEXTS)."""
    return LOG_NOTES.count(text)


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

    def header_file(self):
        """The bytes of the card's header file as the card keeps them: its state file's
        line for the elementary file A001 ("file <DF path> E <record> <content>", the record
        beginning with the file id)."""
        with open(os.environ["SIM_STATE"]) as state:
            found = [words[4] for words in (line.split() for line in state)
                     if len(words) == 5 and words[0] == "file" and words[2] == "E" and words[3].upper().startswith("A001")]
        check(len(found) == 1, f"{len(found)} header files in the card's state")
        return bytes.fromhex(found[0])


class TokenOnBus:
    """The bank token on the simulated USB bus: faults, unplugging and plugging in again
    through the bus's control."""

    def __init__(self):
        self.bus = os.environ["USBSIM"]
        self.location = os.environ["LOCATION"]

    def ctl(self, *words):
        return subprocess.run([self.bus, "ctl", *words], check=True, capture_output=True, text=True).stdout

    def arm(self, text):
        self.ctl("token-fault", self.location, *text.split())

    def pull(self):
        self.ctl("unplug", self.location)

    def put_back(self):
        self.ctl("replug", self.location)

    def header_file(self):
        """The bytes of the token's header file (A001) as the token keeps them."""
        return bytes.fromhex(self.ctl("token-file", self.location, "A001").strip())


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

    @property
    def pid(self):
        return self.peer.proc.pid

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


class FaultTable:
    """What the fault tables share: the checks that failed, a line for each change, and
    how the table ends."""

    def __init__(self):
        self.failures = []
        self.summary = []

    def fail(self, text):
        self.failures.append(text)
        print("  FAIL " + text, flush=True)

    def note(self, line):
        self.summary.append(line)
        print(line, flush=True)

    def finish(self, what):
        """Ends the process, with 1 when a check failed."""
        if self.failures:
            print(f"{len(self.failures)} checks failed", file=sys.stderr)
            sys.exit(1)
        print(f"{what}: ok")
