"""A process killed in the middle of a change, at every write command of every kind of
change, on the token under test (store_changes.py). The simulator itself kills the
process (SIGKILL) at the K-th write from now: before the token runs it ("kill"), or
after the token ran it and before its answer ("kill-after"). Then another process of the
user, attached and logged in all along, makes changes of its own (objects created in both
areas, one destroyed, one relabelled), and the token is read again (taken out and put
back). A process started then, the other process and a third that only watched all show
the same objects, and they are what the token holds: the killed change whole when the
token took its committing write, else not at all, with every change of the other process,
and every value as a clean run leaves it. The token's own header file names no record
twice and none outside its area. The commit point is the same write for every kill: the
change is on the token exactly from that write on.

A clean run of each change counts its writes and gives the objects the table expects,
with and without the killed change. The process that makes a change is a new one for
every case: the one started for the previous case's check. ONLY_VARIANT, when set, runs
only the changes whose names hold it."""
import configparser
import json
import os
import shlex
import struct
import time

import p11client as c
from p11client import check
import token_objects as objects
from store_changes import (DATA, FAMILY, TOKEN, VARIANTS, FaultTable, User, notes, quoted, read_again, shown_by,
                           sweep)

# The kinds of change the table kills, one of each (store_changes.VARIANTS), and
# C_InitToken, which gives the token a new label, no objects and the settings' initial
# user PIN (the bank token has no SO PIN and answers CKR_FUNCTION_NOT_SUPPORTED).
KILLED = ["C_CreateObject, a public data object", "C_CreateObject, a certificate", "C_DestroyObject, a private data object",
          "C_DestroyObject, a certificate, the last member of its container",
          "C_SetAttributeValue, several attributes of a public key in a container", "C_GenerateKeyPair on the token",
          "C_UnwrapKey of a secret key onto the token", "C_UnwrapKey of a key pair onto the token",
          "the token label through the vendor list"]
INIT_TOKEN = "C_InitToken with the SO PIN"
LABEL = "talmor test"
INIT_VARIANT = (INIT_TOKEN, ("card",), [], f"inittoken {c.SO_PIN} {quoted('代发工资 2026-12-18 09:41:27')}")
KEPT = "kept throughout"
# The format of each family as its test script made it (E_FormatToken through a process).
FORMAT = {"card": f"format {quoted(LABEL)} 2000 1000 2 1", "bank": f"format {quoted('bank token')} 6000 2000 2 2"}


def initial_user_pin():
    """The user PIN C_InitToken gives the token: the settings file's, in hex."""
    settings = configparser.ConfigParser()
    settings.read(os.path.join(os.environ["TALMOR_BUILD"], "etc", "talmor.conf"))
    return bytes.fromhex(settings["token"]["initial_user_pin"]).decode()


# The other process's objects and changes: long labels with account numbers, Chinese and
# times with seconds; objects in both areas, where the killed change wrote too.
GONE = "Wang Fang 王芳 · receipt 6228 4800 1234 5678 901 · 2026-12-18 10:02:45"
RENAMED = "Li Na 李娜 · draft 6013 8200 0000 4567 890 · 2026-12-18 11:15:08"
RENAMED_TO = "Li Na 李娜 · payroll 代发工资 6013 8200 0000 4567 890 · 2026-12-18 11:16:59"
NEW_PUBLIC = "Chen Jie 陈杰 · account 6222 0888 7777 6666 555 · 2026-12-18 12:30:01"
NEW_PRIVATE = "Zhao Lei 赵磊 · account 6217 9999 8888 7777 666 · 2026-12-18 12:30:02"
OTHER_SETUP = [f"mkdata {quoted(GONE)} 0 150", f"mkdata {quoted(RENAMED)} 1 220"]
# (the object a change needs, the change)
OTHER_CHANGES = [(None, f"mkdata {quoted(NEW_PUBLIC)} 0 400"), (None, f"mkdata {quoted(NEW_PRIVATE)} 1 180"),
                 (GONE, f"destroy {quoted(GONE)} {DATA}"),
                 (RENAMED, f"relabel {quoted(RENAMED)} {DATA} {quoted(RENAMED_TO)}")]

# The header file: the header record, then the public directory (60 entries) and the
# private one (30 entries) of {u16 offset, u16 length}, little-endian; the areas' sizes
# are u32 at 86 and 90.
DIRECTORIES = (("public", 114, 60, 86), ("private", 354, 30, 90))


def header_faults(image):
    """What is wrong with the directories of a header file: two entries of one directory
    that name one record or overlap, and entries that reach past their area."""
    faults = []
    for name, start, count, size_at in DIRECTORIES:
        area = struct.unpack_from("<I", image, size_at)[0]
        entries = sorted((offset, length, index) for index, (offset, length) in
                         enumerate(struct.iter_unpack("<HH", image[start:start + 4 * count])) if length)
        for offset, length, index in entries:
            if offset + length > area:
                faults.append(f"{name} entry {index} ({offset}+{length}) reaches past the area's {area} bytes")
        for (offset, length, index), (next_offset, _, next_index) in zip(entries, entries[1:]):
            if next_offset < offset + length:
                faults.append(f"{name} entries {index} and {next_index} name the record at {next_offset}"
                              if next_offset == offset else
                              f"{name} entry {next_index} at {next_offset} lies inside entry {index} ({offset}+{length})")
    return faults


def stripped(view):
    """A process's objects and the token's label without what a clean run cannot give
    again: handles, and what a key generation draws at random."""
    shown, label = view
    return [{k: v for k, v in obj.items() if k != "handle"} for obj in objects.without_random(shown)], label


def canonical(view):
    """What stripped leaves, in an order of its own."""
    shown, label = stripped(view)
    return sorted(json.dumps(obj, sort_keys=True) for obj in shown), label


def summary(view):
    """The labels of a process's objects and the token's label, shortened."""
    shown, label = view
    names = ", ".join(sorted(f"{objects.object_label(o)[:28]!r}" for o in shown))
    return f"[{names}] label {bytes.fromhex(label).decode(errors='replace').strip()!r}"


def difference(view, truth):
    """How a process's objects differ from what the token holds: objects only one side
    has, and the attributes (number, shown, held) in which objects of one label and class
    differ."""
    def key(obj):
        return objects.object_label(obj)[:28], objects.object_class(obj)

    def differing(obj, other):
        return sorted((k, str(obj.get(k))[:40], str(other.get(k))[:40]) for k in set(obj) | set(other)
                      if obj.get(k) != other.get(k))
    mine, held = view[0], truth[0]
    parts = []
    for obj in mine:
        same = [o for o in held if key(o) == key(obj)]
        if not same:
            parts.append(f"{key(obj)} only shown")
        elif obj not in same:
            parts.append(f"{key(obj)} differs in {differing(obj, same[0])}")
    parts += [f"{key(o)} not shown" for o in held if not any(key(m) == key(o) for m in mine)]
    if len(mine) != len(held):
        parts.append(f"{len(mine)} objects, the token {len(held)}")
    if view[1] != truth[1]:
        parts.append("another token label")
    return "; ".join(parts)


def commit_point(outcomes, writes):
    """The write C from which the change is on the token: a kill before write K leaves
    it there when K > C, a kill after write K when K >= C. None when no such write fits
    what the cases showed (a case whose outcome is not known fits any)."""
    for point in range(1, writes + 1):
        if all(on is None or on == (k > point if how == "kill" else k >= point) for (how, k), on in outcomes.items()):
            return point
    return None


class Table(FaultTable):
    def __init__(self):
        super().__init__()
        self.other = User()  # makes its changes after each kill
        self.watcher = User()  # attached all along; changes nothing
        self.maker = User()  # the process whose change is killed: a new one in every case
        self.initial_pin = initial_user_pin()
        self.damaged = False  # a case failed: the token is formatted anew before the next
        self.case_times = []

    def fail(self, text):
        super().fail(text)
        self.damaged = True

    def log_in(self, user, init):
        """Every process logs in again after C_InitToken, which leaves the token with the
        settings' initial user PIN: the first to find that PIN sets the test PIN again."""
        if not init:
            return
        check(c.wait_for(lambda: user.ask("open rw") == "ok"), "no new session")
        answer = user.ask("logout")
        check(answer in ("ok", "CKR_USER_NOT_LOGGED_IN"), f"logout: {answer}")
        answer = user.ask(f"login {c.USER_PIN}")
        if answer == "CKR_PIN_INCORRECT":
            check(user.ask(f"login {self.initial_pin}") == "ok", "login with the initial PIN")
            check(user.ask(f"setpin {self.initial_pin} {c.USER_PIN}") == "ok", "the test PIN set again")
            answer = user.ask(f"login {c.USER_PIN}")
        check(answer in ("ok", "CKR_USER_ALREADY_LOGGED_IN"), f"login: {answer}")

    def format(self):
        """A token that a failed case may have left damaged is formatted anew, and every
        process takes a new session on it."""
        check(self.maker.ask(FORMAT[FAMILY]) == "CKR_OK", "formatting anew")
        for user in (self.maker, self.other, self.watcher):
            user.session()
        self.damaged = False

    def prepare(self, setup):
        """What the change needs, the other process's objects and the kept one, made by the
        process that makes the change."""
        if self.damaged:
            self.format()
        sweep(self.maker)
        if KEPT not in {objects.object_label(o) for o in self.maker.objects()}:
            check(self.maker.ask(f"mkdata {quoted(KEPT)} 0 40") == "ok", "the kept object")
        for line in [f"tokenlabel {quoted(LABEL)}"] + setup + OTHER_SETUP:
            answer = self.maker.ask(line)
            check(answer == "ok", f"setting up: {line}: {answer}")

    def other_changes(self, init, where):
        """The other process's changes, and whether all of them answered CKR_OK. After
        C_InitToken those whose object is gone are left out, and the watcher logs in again
        too."""
        self.log_in(self.other, init)
        seen = {objects.object_label(o) for o in self.other.objects()}
        done = True
        for needs, line in OTHER_CHANGES:
            if needs is not None and needs not in seen and init:
                continue
            answer = self.other.ask(line) if needs is None or needs in seen else "not shown"
            if answer != "ok":
                command, label = shlex.split(line)[:2]
                self.fail(f"{where}: the other process's {command} of {label[:28]!r}: {answer}")
                done = False
        self.log_in(self.watcher, init)
        return done

    def token_view(self):
        """What the token holds: the view of a process once the token was read again."""
        read_again([self.maker, self.other, self.watcher])
        return shown_by(self.maker)[0][0]

    def clean_run(self, setup, change, init):
        """The change without a kill: its write commands, and what the token holds after
        the other process's changes with the change and without it."""
        self.prepare(setup)
        writes = notes("write command")
        answer = self.maker.ask(change)
        check(answer == "ok", f"the change itself: {answer}")
        writes = notes("write command") - writes
        self.log_in(self.maker, init)
        check(self.other_changes(init, "clean run"), "the other process's changes after the change")
        with_change = self.token_view()
        self.prepare(setup)
        check(self.other_changes(False, "clean run"), "the other process's changes")
        without_change = self.token_view()
        return writes, without_change, with_change

    def kill(self, change, how, index):
        """The change, and the simulator kills its process at write index: the answer the
        process gave instead, or None when it was killed."""
        fired = notes("write fault")
        TOKEN.arm(f"write {index} {how} {self.maker.pid}")
        self.maker.peer.send(change)
        answer = self.maker.peer.read(timeout=120)
        if answer:
            TOKEN.arm("clear")
            self.maker.close()
            return answer
        check(answer == "", "the process neither answered nor ended")
        self.maker.peer.proc.wait(timeout=60)
        check(self.maker.peer.proc.returncode == -9, f"the process ended with {self.maker.peer.proc.returncode}")
        check(c.wait_for(lambda: notes("write fault") > fired), "the kill was not noted as a write fault")
        return None

    def run_case(self, setup, change, init, how, index, where):
        """A kill and what follows it: whether the change was killed and all the other
        process's changes answered CKR_OK, the views of the other process and the watcher
        before the token was read again and of both and a new process after, and the
        token's header file. The new process makes the next change."""
        self.prepare(setup)
        answered = self.kill(change, how, index)
        if answered is not None:
            self.fail(f"{where}: the change answered {answered} before the write")
        fresh = User(on_go=True)  # loads the module once the token was read again
        try:
            done = self.other_changes(init, where)
            before = shown_by(self.other, self.watcher)[0]
            read_again([self.other, self.watcher])
            fresh.start()
            after = shown_by(self.other, self.watcher, fresh)[0]
            header = TOKEN.header_file()
        except Exception:
            fresh.close()
            raise
        self.maker = fresh
        return answered is None and done, before + after, header

    def case(self, name, setup, change, init, how, index, without_change, with_change):
        """One kill: whether the change is on the token afterwards (None when the case
        cannot tell)."""
        started = time.monotonic()
        where = f"{name}: {how} at write {index}"
        known, views, header = self.run_case(setup, change, init, how, index, where)
        self.case_times.append(time.monotonic() - started)
        truth = views[-1]
        for who, view in zip(("the other process", "the watcher", "the other process read again",
                              "the watcher read again"), views):
            if view != truth:
                self.fail(f"{where}: {who} shows {difference(view, truth)}")
        for fault in header_faults(header):
            self.fail(f"{where}: the token's header file: {fault}")
        shown = canonical(truth)
        if shown == canonical(with_change):
            return True if known else None
        if shown == canonical(without_change):
            return False if known else None
        if known:
            self.fail(f"{where}: the token holds neither the change whole nor nothing of it: {summary(truth)}; "
                      f"against the change whole: {difference(stripped(truth), stripped(with_change))}; "
                      f"against none of it: {difference(stripped(truth), stripped(without_change))}")
        return None

    def run_variant(self, name, setup, change):
        init = name == INIT_TOKEN
        writes, without_change, with_change = self.clean_run(setup, change, init)
        check(writes > 0, f"{name}: the change wrote nothing")
        check(canonical(with_change) != canonical(without_change), f"{name}: the change changed nothing")
        outcomes = {}
        for how in ("kill", "kill-after"):
            for index in range(1, writes + 1):
                outcomes[(how, index)] = self.case(name, setup, change, init, how, index, without_change, with_change)
        point = commit_point(outcomes, writes)
        if point is None:
            shown = ", ".join(f"{how} {k}: {'whole' if on else 'none' if on is False else '?'}"
                              for (how, k), on in sorted(outcomes.items()))
            self.fail(f"{name}: no write puts the change on the token for good: {shown}")
        unknown = sum(1 for on in outcomes.values() if on is None)
        if unknown == len(outcomes):
            where = "no case could tell from which write the change is on the token"
        elif point:
            where = f"the change is on the token from write {point} on"
        else:
            where = "no single write puts the change on the token"
        self.note(f"{name}: {writes} writes, {len(outcomes)} cases, {where}, {unknown} cases without an outcome")

    def run(self):
        self.watcher.ask("drainaux")
        only = os.environ.get("ONLY_VARIANT", "")
        for name, families, setup, change in [v for v in VARIANTS if v[0] in KILLED] + [INIT_VARIANT]:
            if FAMILY in families and only in name:
                self.run_variant(name, setup, change)
        sweep(self.maker)
        for user in (self.maker, self.other, self.watcher):
            user.close()
        if self.case_times:
            print(f"{len(self.case_times)} cases, {sum(self.case_times) / len(self.case_times):.2f} s each", flush=True)


def main():
    table = Table()
    table.run()
    table.finish("killed writers")


main()
