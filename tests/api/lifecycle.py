"""The module's life in a process as browsers and forking servers lead it: initialised,
finalised and initialised again, and inherited by a child made with fork. The C_
functions are called through ctypes, as a C program calls them, against the
simulator's card in a real pcscd; SIM_PID names the simulator (SIGUSR1 takes its card
out of the reader, SIGUSR2 puts it back)."""
import ctypes
import os
import signal
import threading

import PyKCS11

import p11client as c
from p11client import check

# The card is formatted through PyKCS11, which also initialises the module once; the
# tests below start by finalising every initialisation so that each counts its own.
slot = c.format_card(c.library())
sim = int(os.environ["SIM_PID"])

CK_ULONG = c.CK_ULONG
CKF_RW_SERIAL = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION


class CK_SESSION_INFO(ctypes.Structure):
    _fields_ = [("slotID", CK_ULONG), ("state", CK_ULONG), ("flags", CK_ULONG), ("ulDeviceError", CK_ULONG)]


class Module:
    """The module's C_ functions as a C program sees them."""

    def __init__(self):
        self.dll = ctypes.CDLL(c.MODULE)
        for name in ("C_Initialize", "C_Finalize", "C_OpenSession", "C_CloseSession", "C_GetSessionInfo",
                     "C_Login", "C_Logout", "C_WaitForSlotEvent", "C_CloseAllSessions", "C_GetSlotList", "C_GenerateRandom"):
            getattr(self.dll, name).restype = CK_ULONG

    def __getattr__(self, name):
        return getattr(self.dll, name)

    def finalize_all(self):
        while self.C_Finalize(None) == PyKCS11.CKR_OK:
            pass

    def fresh_start(self):
        """Initialised once, with no session open on the slot."""
        self.finalize_all()
        check(self.C_Initialize(None) == 0, "C_Initialize")
        self.C_CloseAllSessions(CK_ULONG(slot))

    def open(self):
        handle = CK_ULONG()
        rv = self.C_OpenSession(CK_ULONG(slot), CK_ULONG(CKF_RW_SERIAL), None, None, ctypes.byref(handle))
        check(rv == 0, f"C_OpenSession: {c.rv_name(rv)}")
        return handle.value

    def state(self, session):
        """The session's state, or the code that C_GetSessionInfo answers."""
        info = CK_SESSION_INFO()
        rv = self.C_GetSessionInfo(CK_ULONG(session), ctypes.byref(info))
        return info.state if rv == 0 else c.rv_name(rv)

    def login(self, session):
        pin = c.USER_PIN.encode()
        rv = self.C_Login(CK_ULONG(session), CK_ULONG(PyKCS11.CKU_USER), pin, CK_ULONG(len(pin)))
        check(rv == 0, f"C_Login: {c.rv_name(rv)}")

    def wait_in_thread(self):
        """C_WaitForSlotEvent (blocking) on a thread of its own; results in a dict."""
        result = {}

        def wait():
            slot_id = CK_ULONG()
            result["rv"] = self.C_WaitForSlotEvent(CK_ULONG(0), ctypes.byref(slot_id), None)
            result["slot"] = slot_id.value

        thread = threading.Thread(target=wait, daemon=True)
        thread.start()
        return thread, result

    def drain_events(self):
        slot_id = CK_ULONG()
        while self.C_WaitForSlotEvent(CK_ULONG(PyKCS11.CKF_DONT_BLOCK), ctypes.byref(slot_id), None) == 0:
            pass


module = Module()


def ended(thread):
    thread.join(timeout=30)
    return not thread.is_alive()


def test_finalize_ends_waits_and_sessions_and_initialize_brings_them_back():
    module.fresh_start()
    session = module.open()
    module.login(session)
    check(module.state(session) == PyKCS11.CKS_RW_USER_FUNCTIONS, "logged in")
    module.drain_events()
    thread, result = module.wait_in_thread()
    check(module.C_Finalize(None) == 0, "C_Finalize")
    check(ended(thread), "C_Finalize did not wake the waiting thread")
    check(result["rv"] == PyKCS11.CKR_CRYPTOKI_NOT_INITIALIZED, f"the wait answered {c.rv_name(result['rv'])}")

    # Initialised again: the old sessions are gone, the login with them; waits work.
    check(module.C_Initialize(None) == 0, "C_Initialize after C_Finalize")
    check(module.state(session) == "CKR_SESSION_HANDLE_INVALID", f"old session: {module.state(session)}")
    check(module.C_CloseSession(CK_ULONG(session)) == PyKCS11.CKR_SESSION_HANDLE_INVALID, "old session closed")
    fresh = module.open()
    check(module.state(fresh) == PyKCS11.CKS_RW_PUBLIC_SESSION, f"new session: {module.state(fresh)}")
    module.drain_events()
    for signal_name in ("SIGUSR1", "SIGUSR2"):
        thread, result = module.wait_in_thread()
        os.kill(sim, getattr(signal, signal_name))
        check(ended(thread), f"the wait after re-initialisation missed {signal_name}")
        check(result == {"rv": 0, "slot": slot}, f"the wait answered {result}")
    fresh = CK_ULONG()
    check(c.wait_for(lambda: module.C_OpenSession(CK_ULONG(slot), CK_ULONG(CKF_RW_SERIAL), None, None,
                                                  ctypes.byref(fresh)) == 0), "the card is not back")
    fresh = fresh.value

    # A second C_Initialize counts: one C_Finalize keeps the sessions, the second ends them.
    check(module.C_Initialize(None) == PyKCS11.CKR_CRYPTOKI_ALREADY_INITIALIZED, "second C_Initialize")
    check(module.C_Finalize(None) == 0 and module.state(fresh) == PyKCS11.CKS_RW_PUBLIC_SESSION,
          "a C_Finalize that leaves the module initialised closed a session")
    check(module.C_Finalize(None) == 0, "last C_Finalize")
    check(module.C_Initialize(None) == 0 and module.state(fresh) == "CKR_SESSION_HANDLE_INVALID",
          "the last C_Finalize left a session open")
    module.finalize_all()


fork_status = {}


def reap(pid):
    done, status = os.waitpid(pid, os.WNOHANG)
    if done == 0:
        return False
    fork_status[pid] = os.waitstatus_to_exitcode(status)
    return True


def run_child(body):
    """Forks; the child runs body and leaves through a normal exit, so the module's exit
    handlers run in it. Returns the child's exit status: body's result, 90 for an
    exception, 91 when the child did not end in time."""
    pid = os.fork()
    if pid == 0:
        try:
            status = body()
        except BaseException:  # anything unexpected in the child is its failure
            os._exit(90)
        raise SystemExit(status)  # interpreter shutdown, then exit(): the exit handlers run
    if not c.wait_for(lambda: reap(pid), tries=1200):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return 91
    return fork_status.pop(pid)


def test_a_forked_child_gets_a_module_of_its_own():
    module.fresh_start()
    parent_session = module.open()
    module.login(parent_session)
    module.drain_events()
    waiter, waited = module.wait_in_thread()

    def child():
        # The parent's sessions are not the child's; its own C_Initialize gives it a
        # module with threads, sessions and locks of its own.
        if module.state(parent_session) == PyKCS11.CKS_RW_USER_FUNCTIONS:
            return 1
        if module.C_Initialize(None) != 0:
            return 2
        if module.state(parent_session) != "CKR_SESSION_HANDLE_INVALID":
            return 3
        session = module.open()
        if module.state(session) != PyKCS11.CKS_RW_PUBLIC_SESSION:
            return 4
        random = ctypes.create_string_buffer(16)
        if module.C_GenerateRandom(CK_ULONG(session), random, CK_ULONG(16)) != 0:
            return 5
        thread, result = module.wait_in_thread()
        if module.C_Finalize(None) != 0 or not ended(thread) or result["rv"] != PyKCS11.CKR_CRYPTOKI_NOT_INITIALIZED:
            return 6
        return 0

    for _ in range(2):
        status = run_child(child)
        check(status == 0, f"the child failed at step {status}")
    # The parent is undisturbed: its session, login, card access and event wait work.
    check(module.state(parent_session) == PyKCS11.CKS_RW_USER_FUNCTIONS, f"parent: {module.state(parent_session)}")
    random = ctypes.create_string_buffer(16)
    check(module.C_GenerateRandom(CK_ULONG(parent_session), random, CK_ULONG(16)) == 0, "parent's card access")
    check(waiter.is_alive(), f"the parent's wait ended: {waited}")
    os.kill(sim, signal.SIGUSR1)
    check(ended(waiter) and waited == {"rv": 0, "slot": slot}, f"the parent's wait answered {waited}")
    os.kill(sim, signal.SIGUSR2)
    check(c.wait_for(lambda: module.C_OpenSession(CK_ULONG(slot), CK_ULONG(CKF_RW_SERIAL), None, None,
                                                  ctypes.byref(CK_ULONG())) == 0), "the card is not back")
    module.finalize_all()


c.run([test_finalize_ends_waits_and_sessions_and_initialize_brings_them_back,
       test_a_forked_child_gets_a_module_of_its_own])
