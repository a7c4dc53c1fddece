"""Slot events and what one process's login does to another's, through PyKCS11 against
the simulator's card in a real pcscd. SIM_PID names the simulator: SIGUSR1 takes its
card out of the reader, SIGUSR2 puts it back."""
import os
import signal

import PyKCS11

import p11client as c
from p11client import check, expect_rv

lib = c.library()
slot = c.format_card(lib)
sim = int(os.environ["SIM_PID"])


def drain():
    while True:
        try:
            lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK)
        except PyKCS11.PyKCS11Error as error:
            check(error.value == PyKCS11.CKR_NO_EVENT, f"draining: {c.rv_name(error.value)}")
            return


def test_wait_arguments():
    drain()
    expect_rv(PyKCS11.CKR_NO_EVENT, lib.waitForSlotEvent, PyKCS11.CKF_DONT_BLOCK)
    expect_rv(PyKCS11.CKR_ARGUMENTS_BAD, lib.waitForSlotEvent, 2)


def wait_in_thread():
    """C_WaitForSlotEvent (blocking) on a thread of its own, through ctypes so that the
    wait does not hold the interpreter; the slot id, or None while it still waits."""
    import ctypes
    import threading
    result = {}
    dll = ctypes.CDLL(c.MODULE)
    dll.C_WaitForSlotEvent.restype = c.CK_ULONG

    def wait():
        slot_id = c.CK_ULONG()
        result["rv"] = dll.C_WaitForSlotEvent(c.CK_ULONG(0), ctypes.byref(slot_id), None)
        result["slot"] = slot_id.value

    thread = threading.Thread(target=wait, daemon=True)
    thread.start()
    return thread, result


def test_wait_wakes_on_removal_and_insertion():
    drain()
    for signal_name, present in (("USR1", False), ("USR2", True)):
        thread, result = wait_in_thread()
        os.kill(sim, getattr(signal, "SIG" + signal_name))
        thread.join(timeout=30)
        check(not thread.is_alive(), f"the wait was not woken when the card was {'inserted' if present else 'pulled'}")
        check(result == {"rv": 0, "slot": slot}, f"wait answered {result}")
        check(c.wait_for(lambda: (slot in lib.getSlotList(tokenPresent=True)) == present), "slot list")
    # The card kept its file system: it is usable again.
    check(c.wait_for(ready), "the card is not usable after reinsertion")


def ready():
    try:
        lib.getTokenInfo(slot)
        return True
    except PyKCS11.PyKCS11Error:
        return False


def test_login_and_logout_seen_by_another_process():
    peer = c.Peer()
    try:
        session = c.open_session(lib, slot)
        check(peer.ask("open rw") == "ok", "peer session")
        # Logged in here: the other process logs in on screen from the remembered login.
        session.login(c.USER_PIN)
        check(peer.ask("state") == str(PyKCS11.CKS_RW_PUBLIC_SESSION), "the login state is per process")
        check(peer.ask("login placeholder") == "ok", "the remembered login did not serve the other process")
        check(peer.ask("state") == str(PyKCS11.CKS_RW_USER_FUNCTIONS), "peer logged in")
        # A wrong PIN here logs the other process out.
        session.logout()
        expect_rv(PyKCS11.CKR_PIN_INCORRECT, session.login, "87654321")
        check(c.wait_for(lambda: peer.ask("state") == str(PyKCS11.CKS_RW_PUBLIC_SESSION)),
              "a failed login did not log the other process out")
        # A logout here forgets the remembered login for everyone.
        session.login(c.USER_PIN)
        session.logout()
        check(peer.ask("login placeholder") == "CKR_CANCEL", "the logout did not forget the remembered login")
        # A PIN change in the other process logs this one out.
        session.login(c.USER_PIN)
        check(peer.ask(f"login {c.USER_PIN}") in ("ok", "CKR_USER_ALREADY_LOGGED_IN"), "peer login")
        check(peer.ask("logout") == "ok", "peer logout")
        check(peer.ask(f"setpin {c.USER_PIN} 24682468") == "ok", "peer PIN change")
        check(c.wait_for(lambda: c.session_state(session) == PyKCS11.CKS_RW_PUBLIC_SESSION),
              "a PIN change elsewhere did not log this process out")
        check(peer.ask(f"setpin 24682468 {c.USER_PIN}") == "ok", "peer PIN change back")
        session.closeSession()
    finally:
        peer.close()


def test_another_program_leaves_another_file_selected():
    """Other programs share the reader (other PKCS#11 modules probe every card they see)
    and leave the card in a file of their own between this module's calls."""
    import subprocess
    session = c.open_session(lib, slot)
    session.login(c.USER_PIN)
    elsewhere = subprocess.run(["opensc-tool", "-r", "0", "-s", "00 A4 00 00 02 3F 00"], capture_output=True,
                               text=True, timeout=60)
    check("SW1=0x90" in elsewhere.stdout, f"the other program's select failed: {elsewhere.stdout}{elsewhere.stderr}")
    public, private = session.generateKeyPair(
        [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_MODULUS_BITS, 1024), (PyKCS11.CKA_LABEL, "shared reader")],
        [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, "shared reader")])
    check(len(session.sign(private, b"after another program", PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS))) == 128,
          "signature")
    for key in (public, private):
        session.destroyObject(key)
    session.closeSession()


c.run([test_wait_arguments, test_login_and_logout_seen_by_another_process,
       test_another_program_leaves_another_file_selected, test_wait_wakes_on_removal_and_insertion])
