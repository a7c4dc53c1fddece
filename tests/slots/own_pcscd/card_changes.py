"""Cards that change under running applications, with the token simulator behind a pcscd
of this test's own: two different cards (labels, serials, keys, PINs) take turns in one
reader, a card bounces out and back, pcscd is restarted and killed, and a pcscd that
never answers is met. Two applications keep the module loaded and hold logged-in
sessions throughout (card_holder.py); the first of them runs the device monitor.

After every change the card in the reader must be what every process sees: the sessions
opened on the card before reach nothing any more, new ones reach the card in the reader,
no signature is ever made by another card's key on an old session, the card's store and
PIN tries are as they were (read by a process started afresh), and every signature the
module makes verifies with OpenSSL.

Environment: TALMOR_BUILD, TALMOR_SOURCE, TALMOR_MODULE, WORK (a scratch directory),
PCSCD_OWN (the directory of this test's pcscd), VPCD_PORT (its reader's port)."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import PyKCS11
import p11client as c
import token_objects

check = c.check
BUILD = os.environ["TALMOR_BUILD"]
SOURCE = os.environ["TALMOR_SOURCE"]
WORK = os.environ["WORK"]
PCSCD_OWN = os.environ["PCSCD_OWN"]
PORT = os.environ["VPCD_PORT"]
HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGE = "付款 2026-12-18 09:41:27 账号 6222 0212 3456 7890 123".encode()
DATA_LABEL = "ledger 2026-12-18 09:41:27"
USER_TRIES = 6
# A process that never sees the card in this long has missed it for good: the module
# sees a card within about a second of pcscd.
PATIENCE_S = 30
# What a call on a session whose token went may answer.
GONE_CODES = {"CKR_SESSION_HANDLE_INVALID", "CKR_SESSION_CLOSED", "CKR_DEVICE_REMOVED", "CKR_TOKEN_NOT_PRESENT"}


class Card:
    def __init__(self, name, label, serial, pin):
        self.name, self.label, self.serial, self.pin = name, label, serial, pin
        self.state = os.path.join(WORK, f"card-{name}.state")
        self.pem = os.path.join(WORK, f"pub-{name}.pem")
        self.objects = None  # the card's public objects as a process sees them, as formatted


class Simulator:
    """The token simulator with a card in the reader and, when given, a second card beside
    it that a swap puts in instead (SIGWINCH before the card goes back in)."""

    def __init__(self, card, spare=None):
        self.log = os.path.join(WORK, "sim.log")
        args = [os.path.join(BUILD, "tools/tokensim/tokensim"), "--port", PORT, "--settings",
                os.path.join(BUILD, "etc/talmor.conf"), "--state", card.state, "--log", self.log,
                "--serial", card.serial]
        if spare is not None:
            args += ["--spare-state", spare.state, "--spare-serial", spare.serial]
        self.proc = subprocess.Popen(args)

    def change(self, gap, swap):
        """The card out of the reader, and after gap seconds back in, or the other one."""
        if swap:
            self.proc.send_signal(signal.SIGWINCH)
        self.proc.send_signal(signal.SIGUSR1)
        time.sleep(gap)
        self.proc.send_signal(signal.SIGUSR2)

    def stop(self, pull_first=False):
        """Ends the simulator. Pulled out first, the card is seen to go, and the next
        card in the reader is powered up as a new one."""
        if self.proc.poll() is None:
            if pull_first:
                self.proc.send_signal(signal.SIGUSR1)
                wait_reader(False)
            self.proc.terminate()
            self.proc.wait(timeout=30)


CARDS = [Card("A", "甲方 card A", "5815C0DE0000000A", "12345678"),
         Card("B", "乙方 card B", "5815C0DE0000000B", "24681357")]


def reader_has_card():
    shown = subprocess.run(["opensc-tool", "-r", "0", "-a"], capture_output=True, text=True)
    return shown.stdout.strip().lower().startswith("3b:")


def wait_reader(present):
    for _ in range(300):
        if reader_has_card() == present:
            return
        time.sleep(0.1)
    raise c.Failure(f"the reader did not show its card {'in' if present else 'out'}")


def run_python(code, *args, env=None, timeout=120):
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout,
                          env=env)
    check(done.returncode == 0, f"a client failed:\n{done.stdout}{done.stderr}")
    return done.stdout


# Formats the card in the reader, makes its key pair and data object and writes the
# public key: one process, the only one with the module loaded.
SETUP = r"""
import sys, PyKCS11, p11client as c, token_objects as o
label, pin, pem = sys.argv[1], sys.argv[2], sys.argv[3]
lib = c.library()
slot = c.format_card(lib, label=label.encode(), user_pin=pin)
c.wait_for(lambda: lib.getTokenInfo(slot).label.strip() == label)
s = c.open_session(lib, slot)
s.login(pin)
public, _ = o.generate_pair(s, "signing key", b"\x01")
o.create_data(s, "ledger 2026-12-18 09:41:27", False, 300)
n, e = s.getAttributeValue(public, [PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT])
der = o.der(0x30, o.der_integer(bytes(n)) + o.der_integer(bytes(e)))
open(pem + ".der", "wb").write(der)
s.logout()
print(o.dump(s))
"""

# A process started afresh: waits until the module shows the expected card, then tells
# what it sees of it (JSON).
LOOK = r"""
import ctypes, json, sys, time, PyKCS11, p11client as c, token_objects as o
label, patience = sys.argv[1], float(sys.argv[2])
lib = c.library()
deadline = time.monotonic() + patience
seen = "nothing"
while True:
    try:
        slot = c.token_slot(lib)
        seen = lib.getTokenInfo(slot).label.strip()
        if seen == label:
            break
    except (PyKCS11.PyKCS11Error, c.Failure) as error:
        seen = str(error)
    c.check(time.monotonic() < deadline, f"the card never showed up: {label} (last seen: {seen})")
    time.sleep(0.05)
s = c.open_session(lib, slot, rw=False)
count = ctypes.c_ulong(0)
rv = c.AuxList().get_pin_retry_count()(s.session.value(), 1, ctypes.byref(count))
print(json.dumps({"objects": o.dump(s), "tries": count.value if rv == 0 else c.rv_name(rv)}))
"""


def set_up_card(card):
    simulator = Simulator(card)
    try:
        wait_reader(True)
        card.objects = run_python(SETUP, card.label, card.pin, card.pem).strip()
    finally:
        simulator.stop(pull_first=True)
    subprocess.run(["openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", card.pem + ".der", "-pubout",
                    "-out", card.pem], check=True, capture_output=True)


def verifies(card, signature_hex):
    sig = os.path.join(WORK, "sig.bin")
    msg = os.path.join(WORK, "msg.bin")
    with open(sig, "wb") as f:
        f.write(bytes.fromhex(signature_hex))
    with open(msg, "wb") as f:
        f.write(MESSAGE)
    done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", card.pem, "-signature", sig, msg],
                          capture_output=True)
    return done.returncode == 0


def look(card):
    """What a process started now sees once the card shows up in it."""
    seen = json.loads(run_python(LOOK, card.label, str(PATIENCE_S)))
    check(seen["objects"] == card.objects, f"card {card.name}'s store changed:\n{seen['objects']}\n"
                                           f"was\n{card.objects}")
    check(seen["tries"] == USER_TRIES, f"card {card.name} has {seen['tries']} PIN tries left")


class Application:
    def __init__(self, name):
        self.name = name
        self.peer = c.Peer.__new__(c.Peer)
        self.peer.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "card_holder.py")],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        check(self.peer.read() == "ready", f"{name} did not start")

    def ask(self, line):
        return self.peer.ask(line)

    def login(self, card):
        answer = self.ask(f"login {card.pin}")
        check(answer == "ok", f"{self.name}: login on card {card.name}: {answer}")

    def signs_with(self, card):
        signature = self.ask("sign")
        check(len(signature) > 64 and verifies(card, signature),
              f"{self.name}: the signature on card {card.name} does not verify: {signature}")

    def old_session_is_gone(self, what):
        for call in ("sign", "destroy", "create", "find"):
            answer = self.ask(call)
            check(answer.split(" at ")[0] in GONE_CODES, f"{self.name}, {what}: {call} on the session of the card before: {answer}")

    def close(self):
        self.peer.close()


def wait_label(apps, card):
    """Every application shows the card in the reader (their slots follow the monitor's)."""
    deadline = time.monotonic() + PATIENCE_S
    for app in apps:
        while app.ask("label") != card.label:
            check(time.monotonic() < deadline, f"{app.name} never showed card {card.name}")
            time.sleep(0.05)


def after_change(apps, before, card, what, busy):
    """The checks after a change from card `before` to `card` (the same for a bounce)."""
    look(card)
    wait_label(apps, card)
    if busy:
        for app in apps:
            seen = json.loads(app.ask("calm"))
            for signature in seen["signatures"]:
                check(verifies(before, signature), f"{app.name}, {what}: a signature on card {before.name}'s "
                                                   f"session was not made by its key")
            # While the card changes: the slot list may change between PyKCS11's two calls
            # of C_GetSlotList, the token may be gone for a moment or not read yet, and a
            # signature whose private key went with the login in the middle of the call
            # answers CKR_GENERAL_ERROR (the session's key is no longer there).
            passing = {"signed", "no token", before.label, card.label, "CKR_DEVICE_ERROR", "CKR_TOKEN_NOT_RECOGNIZED",
                       "CKR_BUFFER_TOO_SMALL", "CKR_GENERAL_ERROR"}
            odd = {code.split(" at ")[0] for code in seen["codes"]} - GONE_CODES - passing
            check(not odd, f"{app.name}, {what}: calls during the change answered {odd} ({seen['codes']})")
    for app in apps:
        app.old_session_is_gone(what)
        app.login(card)
        app.signs_with(card)
    look(card)  # the old sessions' calls left the store and the PIN tries as they were


def card_changes(apps, simulator):
    a, b = CARDS
    current, spare = a, b
    gaps = [0.05, 0.1, 0.3, 0.6, 2.0]
    for index, gap in enumerate(gaps):
        for kind in ("swap", "bounce"):
            busy = (index + (kind == "bounce")) % 2 == 0
            target = spare if kind == "swap" else current
            what = f"{kind} {current.name} to {target.name}, {gap} s apart, {'calling' if busy else 'idle'}"
            print(what, flush=True)
            if busy:
                for app in apps:
                    check(app.ask("busy") == "ok", "busy")
            simulator.change(gap, kind == "swap")
            after_change(apps, current, target, what, busy)
            if kind == "swap":
                current, spare = target, current
    return current


def pcscd(action):
    env = dict(os.environ, VPCD_PORT=PORT, LD_PRELOAD="")
    subprocess.run(["bash", os.path.join(SOURCE, "scripts/pcscd.sh"), action, PCSCD_OWN], check=True, env=env,
                   capture_output=True)


def pcscd_restarts(apps, card):
    for how, gap in (("stop", 0.2), ("kill", 0.2), ("stop", 1.5), ("kill", 2.5), ("stop", 10)):
        what = f"pcscd {'stopped' if how == 'stop' else 'killed'}, {gap} s away"
        print(what, flush=True)
        if how == "stop":
            pcscd("stop")
        else:
            with open(os.path.join(PCSCD_OWN, "pcscd.pid")) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        time.sleep(gap)
        pcscd("start")
        after_change(apps, card, card, what, False)


# A pcscd that takes the connection and never answers: the module's first and second
# processes both come back from C_Initialize and C_Finalize.
HUNG = r"""
import PyKCS11, p11client as c
lib = c.library()
print(len(lib.getSlotList()))
lib.unload() if hasattr(lib, "unload") else None
"""


def hung_pcscd():
    print("a pcscd that never answers", flush=True)
    path = os.path.join(WORK, "hung.comm")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    taken = []
    stop = threading.Event()

    def accept():
        server.settimeout(0.2)
        while not stop.is_set():
            try:
                taken.append(server.accept()[0])
            except socket.timeout:
                pass
    thread = threading.Thread(target=accept)
    thread.start()
    env = dict(os.environ, PCSCLITE_CSOCK_NAME=path)
    try:
        first = subprocess.Popen([sys.executable, "-c", "import time, p11client as c; lib = c.library(); "
                                  "print('up', flush=True); time.sleep(3600)"], env=env, stdout=subprocess.PIPE,
                                 text=True)
        try:
            check(first.stdout.readline().strip() == "up", "the first process did not initialise")
            # A hang would be without end: two minutes stand for it.
            run_python(HUNG, env=env, timeout=120)
        finally:
            first.kill()
            first.wait()
        check(taken, "the module never knocked at the hung service")
    finally:
        stop.set()
        thread.join()
        for conn in taken:
            conn.close()
        server.close()


def changes():
    for card in CARDS:
        set_up_card(card)
    check(len(json.loads(CARDS[0].objects)) == len(json.loads(CARDS[1].objects)) > 1,
          "both cards hold the same objects in the same places")
    a, b = CARDS
    # Nothing of the test outlives it: a simulator left running would hold its output.
    simulator = Simulator(a, spare=b)
    apps = []
    try:
        wait_reader(True)
        apps = [Application("the monitor's application"), Application("another application")]
        for app in apps:
            app.login(a)
            app.signs_with(a)
        card = card_changes(apps, simulator)
        pcscd_restarts(apps, card)
    finally:
        for app in apps:
            app.peer.proc.kill()
            app.peer.proc.wait()
        simulator.stop()


def main():
    changes()
    hung_pcscd()
    print("card changes: ok", flush=True)


if __name__ == "__main__":
    try:
        main()
    except c.Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)
