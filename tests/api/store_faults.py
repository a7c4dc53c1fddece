"""Writes that fail, and a token pulled out, at every write command of every kind of
change the store makes: after each, the process that made the change, a process that
was attached all along and a process started once the token was read again all show
the same objects, and they are the objects the token held before the change when the
call failed, or the objects a clean run of the change leaves when it answered CKR_OK.
The failing process then makes an unrelated write, which brings nothing of the failed
change back. For some changes the token is also pulled out just after it carried a write
out: then exactly one write, the one that makes the change, leaves the change on the
token while the call answers an error.

The token, and the environment that names it, as store_changes.py says. The token was
formatted with the test PINs before. ONLY_VARIANT, when set, runs only the changes whose
names hold it."""
import os

import p11client as c
from p11client import check
from store_changes import (DATA, FAMILY, TOKEN, VARIANTS, FaultTable, User, described, notes, read_again, shown_by,
                           sweep, views)

# The changes whose writes the token also carries out before it is pulled out.
PULLED_AFTER_WRITING = {"C_SetAttributeValue, the label of a private data object", "C_CreateObject, a public data object",
                        "C_DestroyObject, a private data object"}


class Table(FaultTable):
    def __init__(self):
        super().__init__()
        self.maker = User()  # the process whose calls fail
        self.watcher = User()  # attached all along
        self.changed_unanswered = 0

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
            self.note(f"{name}: {writes} writes, {len(answers)} cases, {answers.count('ok')} answered CKR_OK, "
                      f"the others {others}")
        sweep(self.maker)
        for user in (self.maker, self.watcher):
            user.close()


def main():
    table = Table()
    table.run()
    table.finish("store faults")


main()
