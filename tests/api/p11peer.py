"""A second process with the module loaded, driven line by line by a test:
    open ro|rw        opens a session (the peer keeps one)
    login PIN|placeholder, logout, setpin OLD NEW, state, tokeninfo
    lockslot / unlockslot (vendor entries 14 and 16), tokenflags
    random N          C_GenerateRandom of N bytes; answers "ok" when it returns
    waitaux           blocks in E_WaitForSlotEventEx and answers "slot event extra"
    drainaux          empties the vendor event queue
Each answer is one line: a code name, a value, or "ok"."""
import ctypes
import sys

import PyKCS11
import p11client as c


def main():
    lib = c.library()
    aux = c.AuxList()
    slot = c.token_slot(lib)
    session = None
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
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
            elif command == "random":
                session.generateRandom(int(args[0]))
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
            else:
                answer = "unknown command"
        except PyKCS11.PyKCS11Error as error:
            answer = c.rv_name(error.value)
        print(answer, flush=True)


main()
