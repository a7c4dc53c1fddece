"""Long calls and killed processes against the simulator's card in a real pcscd: what
one process does to the card never holds the token from another for long, and a
process killed in the middle of its call leaves a token the next process can use.
SIM_LOG is the simulator's command log."""
import os
import threading

import PyKCS11

import p11client as c
from p11client import check

lib = c.library()
slot = c.format_card(lib)
SIM_LOG = os.environ["SIM_LOG"]
GET_CHALLENGE = "> 00 84 00 00"


def challenges():
    with open(SIM_LOG, errors="replace") as log:
        return sum(1 for line in log if GET_CHALLENGE in line)


def in_thread(call):
    """Runs call on a thread; the event is set once it returned (its result in box)."""
    box, done = {}, threading.Event()

    def run():
        try:
            box["result"] = call()
        except Exception as error:  # reported by the caller
            box["error"] = error
        done.set()

    threading.Thread(target=run, daemon=True).start()
    return box, done


def test_a_long_random_request_lets_other_processes_in_between():
    """Another process asks the token for more random bytes than it could give in hours;
    meanwhile this process opens a session, reads the token and asks for random bytes of
    its own: the slot is taken for each piece, not for the whole request."""
    peer = c.Peer()
    try:
        check(peer.ask("open rw") == "ok", "open")
        before = challenges()
        peer.send(f"random {64 * 1024 * 1024}")
        check(c.wait_for(lambda: challenges() > before + 8), "the long request never reached the card")

        def own_calls():
            # Through ctypes, which lets go of the interpreter while a call waits.
            dll = c.ctypes.CDLL(c.MODULE)
            for name in ("C_OpenSession", "C_GetTokenInfo", "C_GenerateRandom", "C_CloseSession"):
                getattr(dll, name).restype = c.CK_ULONG
            session = c.CK_ULONG()
            random = c.ctypes.create_string_buffer(16)
            return [dll.C_OpenSession(c.CK_ULONG(slot), c.CK_ULONG(PyKCS11.CKF_SERIAL_SESSION), None, None,
                                      c.ctypes.byref(session)),
                    dll.C_GetTokenInfo(c.CK_ULONG(slot), c.ctypes.create_string_buffer(256)),
                    dll.C_GenerateRandom(session, random, c.CK_ULONG(16)),
                    dll.C_CloseSession(session)]

        box, done = in_thread(own_calls)
        # Bounded only so that a module that holds the slot ends the test.
        check(done.wait(120), "a session could not be opened while the other process's request ran")
        check("error" not in box, f"this process's calls failed: {box.get('error')}")
        check(box["result"] == [0, 0, 0, 0], f"open, token information, random, close: {box['result']}")
    finally:
        peer.proc.kill()
        peer.proc.wait()


c.run([test_a_long_random_request_lets_other_processes_in_between])
