"""The built module as client programs use it: PyKCS11 for the PKCS#11 functions, and
ctypes for the vendor auxiliary list, which is read byte by byte as a client sees it."""
import ctypes
import os
import struct
import sys

import PyKCS11
from PyKCS11 import LowLevel

MODULE = os.environ["TALMOR_MODULE"]
SO_PIN = "11223344"
USER_PIN = "12345678"
PLACEHOLDER = b"\x01\x0800000000"  # asks for the PIN on screen

CK_ULONG = ctypes.c_ulong

# The module's slot events, as the vendor event wait reports them.
EVENT_FORMAT_BEGIN, EVENT_FORMAT_DONE, EVENT_FORMAT_FAILED = 265, 266, 267
EVENT_INIT_TOKEN_BEGIN, EVENT_INIT_TOKEN_FAILED = 268, 270
EVENT_ERASE_BEGIN, EVENT_ERASE_FAILED = 271, 273
CKR = {v: k for k, v in PyKCS11.CKR.items() if isinstance(k, str)}


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def rv_name(rv):
    return CKR.get(rv, hex(rv))


def expect_rv(expected, call, *args):
    """Runs a PyKCS11 call and checks the code it ends with (CKR_OK: no exception)."""
    try:
        result = call(*args)
    except PyKCS11.PyKCS11Error as error:
        check(error.value == expected, f"{call.__name__}: {rv_name(error.value)}, expected {rv_name(expected)}")
        return None
    check(expected == PyKCS11.CKR_OK, f"{call.__name__}: CKR_OK, expected {rv_name(expected)}")
    return result


def library():
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)
    return lib


def token_slot(lib):
    """The slot of the simulator's card. vpcd also lists an empty second reader, which the
    module shows as present without a token it can drive."""
    def driven(slot):
        try:
            lib.getTokenInfo(slot)
        except PyKCS11.PyKCS11Error as error:
            return error.value != PyKCS11.CKR_TOKEN_NOT_PRESENT
        return True
    slots = [slot for slot in lib.getSlotList(tokenPresent=True) if driven(slot)]
    check(len(slots) == 1, f"one slot with the card expected, found {slots}")
    return slots[0]


class AuxList:
    """The vendor list through ctypes: 2 version bytes, then 20 eight-byte pointers."""

    SIZE = 2 + 8 * 20

    def __init__(self, path=MODULE):
        self.dll = ctypes.CDLL(path)
        get = self.dll.E_GetAuxFunctionList
        get.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        get.restype = CK_ULONG
        self.get = get
        table = ctypes.c_void_p()
        rv = get(ctypes.byref(table))
        check(rv == 0, f"E_GetAuxFunctionList: {rv_name(rv)}")
        self.address = table.value
        self.raw = ctypes.string_at(self.address, self.SIZE)

    def pointer(self, index):
        return struct.unpack_from("<Q", self.raw, 2 + 8 * index)[0]

    def entry(self, index, *argtypes):
        address = self.pointer(index)
        check(address != 0, f"aux entry {index} is empty")
        return ctypes.CFUNCTYPE(CK_ULONG, *argtypes)(address)

    # The entries the tests call, with their argument types.
    def format_token(self):
        return self.entry(0, CK_ULONG, ctypes.c_char_p)

    def set_token_label(self):
        return self.entry(1, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, ctypes.c_char_p)

    def get_pin_status(self):
        return self.entry(2, CK_ULONG, ctypes.c_char_p)

    def wait_for_slot_event_ex(self):
        p = ctypes.POINTER(CK_ULONG)
        return self.entry(3, CK_ULONG, p, p, p, ctypes.c_void_p)

    def set_login_timeout(self):
        return self.entry(5, CK_ULONG, CK_ULONG)

    def get_login_timeout(self):
        return self.entry(6, CK_ULONG, ctypes.POINTER(CK_ULONG))

    def get_login_timeout_status(self):
        return self.entry(7, CK_ULONG, ctypes.c_ubyte, ctypes.POINTER(CK_ULONG), ctypes.POINTER(CK_ULONG))

    def erase_token(self):
        return self.entry(8, CK_ULONG, ctypes.c_char_p, CK_ULONG)

    def get_token_status(self):
        return self.entry(9, CK_ULONG, ctypes.c_char_p)

    def lock_slot(self):
        return self.entry(14, CK_ULONG)

    def send_raw_apdu(self):
        p = ctypes.POINTER(CK_ULONG)
        return self.entry(15, CK_ULONG, ctypes.c_char_p, CK_ULONG, ctypes.c_char_p, p, CK_ULONG, ctypes.c_char_p,
                          CK_ULONG)

    def unlock_slot(self):
        return self.entry(16, CK_ULONG)

    def get_pin_retry_count(self):
        return self.entry(18, CK_ULONG, CK_ULONG, ctypes.POINTER(CK_ULONG))


def format_params(version=0x0101, so_pin=SO_PIN, user_pin=USER_PIN, so_tries=10, user_tries=6, rsa=2, sm2=1,
                  public_size=0x2000, private_size=0x1000, code_mode=0, timeout_ms=0, store_type=0x20001,
                  fs_kind=2, label=b"talmor test"):
    """The 96-byte FormatTokenParams block as a client lays it out. The texts it points
    at are returned too: they must stay alive while the block is used."""
    keep = [ctypes.create_string_buffer(label), ctypes.create_string_buffer(so_pin.encode()),
            ctypes.create_string_buffer(user_pin.encode())]
    block = bytearray(96)
    struct.pack_into(">H", block, 0, version)
    struct.pack_into("<Q", block, 2, ctypes.addressof(keep[0]))
    struct.pack_into("<Q", block, 18, ctypes.addressof(keep[1]))
    struct.pack_into("<Q", block, 26, ctypes.addressof(keep[2]))
    block[34], block[35], block[36], block[37] = so_tries, user_tries, rsa, sm2
    struct.pack_into("<I", block, 38, public_size)
    struct.pack_into("<I", block, 46, private_size)
    block[62] = code_mode
    struct.pack_into("<I", block, 63, timeout_ms)
    struct.pack_into("<Q", block, 71, store_type)
    struct.pack_into("<H", block, 73, fs_kind)
    return bytes(block), keep


def initialize_raw():
    """C_Initialize through ctypes for scripts that only use the aux list."""
    dll = ctypes.CDLL(MODULE)
    dll.C_Initialize.argtypes = [ctypes.c_void_p]
    dll.C_Initialize.restype = CK_ULONG
    rv = dll.C_Initialize(None)
    check(rv in (0, 0x191), f"C_Initialize: {rv_name(rv)}")
    return dll


def run(tests):
    """Runs the named test functions; prints each outcome, exits 1 when any failed."""
    failed = 0
    for test in tests:
        try:
            test()
            print(f"ok   {test.__name__}")
        except Exception as error:  # report every failure, not only the first
            failed += 1
            print(f"FAIL {test.__name__}: {error}")
    sys.exit(1 if failed else 0)


def wait_for(condition, tries=400, pause=0.05):
    """Polls condition until it holds; False when it never did (bounded, only there to end
    a test that would otherwise hang)."""
    import time
    for _ in range(tries):
        if condition():
            return True
        time.sleep(pause)
    return False


def format_card(lib, slot=None, **fields):
    """Formats the simulator's card through E_FormatToken with the test PINs, then waits
    until the module reports the token ready."""
    aux = AuxList()
    if slot is None:
        slot = token_slot(lib)
    block, keep = format_params(**fields)
    rv = aux.format_token()(slot, block)
    check(rv == 0, f"E_FormatToken: {rv_name(rv)}")
    return slot


def open_session(lib, slot, rw=True):
    flags = PyKCS11.CKF_SERIAL_SESSION | (PyKCS11.CKF_RW_SESSION if rw else 0)
    return lib.openSession(slot, flags)


def handle(session, value):
    """An object handle of the given number, as PyKCS11 passes handles."""
    h = PyKCS11.CK_OBJECT_HANDLE(session)
    h.assign(value)
    return h


def session_state(session):
    return session.getSessionInfo().state


class Peer:
    """A second process with the module loaded: runs p11peer.py and sends it one command
    per line; each answer is one line."""

    def __init__(self, on_go=False):
        """With on_go the process starts but loads the module only at go()."""
        import subprocess
        here = os.path.dirname(os.path.abspath(__file__))
        self.proc = subprocess.Popen([sys.executable, os.path.join(here, "p11peer.py")] + (["--on-go"] if on_go else []),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        if not on_go:
            check(self.read() == "ready", "the peer process did not start")

    def go(self):
        """Loads and initialises the module in a peer started with on_go: "ready", or the
        code its start failed with."""
        self.send("go")
        return self.read()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def read(self, timeout=60):
        import select
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return None
        return self.proc.stdout.readline().strip()

    def ask(self, line):
        self.send(line)
        answer = self.read()
        check(answer is not None, f"the peer did not answer {line!r}")
        return answer

    def close(self):
        if self.proc.poll() is None:
            self.send("quit")
            self.proc.stdin.close()  # also ends a peer that never got its go
            self.proc.wait(timeout=60)
