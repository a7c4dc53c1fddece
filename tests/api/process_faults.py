"""Long calls and killed processes against the simulator's card in a real pcscd: what
one process does to the card never holds the token from another for long, and a
process killed in the middle of its call leaves a token the next process can use.
Every module user here is a peer process: this one never loads the module, so a process
started after a kill may be the only one of the user (the first process). The card was
formatted with the test PINs before. SIM_LOG is the simulator's command
log."""
import os

import p11client as c
from p11client import check

SIM_LOG = os.environ["SIM_LOG"]
GET_CHALLENGE = "> 00 84 00 00"
UPDATE_BINARY = " D6 "


def logged(command, kind=">"):
    """How many commands of that kind the card has seen (kind "#": notes of the
    simulator, such as a reset by the reader)."""
    with open(SIM_LOG, errors="replace") as log:
        return sum(1 for line in log if line.startswith(f"tokensim {kind}") and command in line)


def resets():
    return logged("reset by the reader", "#")


def challenges():
    return logged(GET_CHALLENGE)


def test_a_long_random_request_lets_other_processes_in_between():
    """A process asks the token for more random bytes than it could give in hours;
    meanwhile another process opens a session, reads the token and asks for random
    bytes of its own: the slot is taken for each piece, not for the whole request."""
    peer = c.Peer()
    other = c.Peer()
    try:
        check(peer.ask("open rw") == "ok", "open")
        before = challenges()
        # Some hundred thousand card exchanges, far more than the test lasts. The client
        # builds the whole answer buffer before it calls the module, which takes seconds
        # per MiB on a busy machine, so the request is no larger than it must be.
        peer.send(f"random {4 * 1024 * 1024}")
        check(c.wait_for(lambda: challenges() > before + 8, tries=1200), "the long request never reached the card")
        answers = []
        for command in ("open ro", "tokeninfo", "random 16"):
            other.send(command)
            # Bounded only so that a module that holds the slot ends the test.
            answers.append(other.read(timeout=120))
        check(answers == ["ok", "ok", "ok"],
              f"open, token information and random bytes while the other request ran: {answers}")
    finally:
        peer.proc.kill()
        peer.proc.wait()
        other.proc.kill()
        other.proc.wait()


def test_a_process_killed_in_the_middle_of_a_write_leaves_a_working_token():
    """A writer stores data objects; it is killed (SIGKILL) while the card takes one of
    them (the card answers writes late, so the kill lands inside the write). The PC/SC
    service then resets the card, which forgets what was selected on it. A process that
    was running all along, and then a process started right after, both get the token
    information, a login and every object whose creation had returned, and write one
    object of their own. Round after round."""
    committed, failures = [], []

    def use(who, peer, round_):
        answers = []
        for command in ("tokeninfo", f"login {c.USER_PIN}"):
            answers.append(peer.ask(command))
        if answers != ["ok", "ok"]:
            failures.append(f"round {round_}, {who}: token information and login: {answers}")
            return
        lost = [label for label in committed if label not in peer.ask("labels").split()]
        if lost:
            failures.append(f"round {round_}, {who}: committed objects lost: {lost}")
        label = f"{who}{round_}"
        answer = peer.ask(f"create {label} 100")
        if answer == "ok":
            committed.append(label)
        else:
            failures.append(f"round {round_}, {who}: a write after the kill: {answer}")
        peer.ask("logout")

    for round_ in range(4):
        bystander, writer = c.Peer(), c.Peer()
        newcomer = c.Peer(on_go=True)  # started ahead, to initialise the module right after the kill
        try:
            check([bystander.ask("open rw"), writer.ask("open rw")] == ["ok", "ok"], "sessions before the kill")
            label = f"kept{round_}"
            check(writer.ask(f"create {label} 100") == "ok", "the writer's first object")
            committed.append(label)
            resets_before, writes = resets(), logged(UPDATE_BINARY)
            writer.send(f"create killed{round_} 900")
            check(c.wait_for(lambda: logged(UPDATE_BINARY) > writes, pause=0.001, tries=20000),
                  "the write never reached the card")
            writer.proc.kill()
            check(c.wait_for(lambda: resets() > resets_before), "the card was not reset after the kill")
            # The process that was there first meets the reset card before anyone selects
            # anything on it again; then the new one starts.
            use("bystander", bystander, round_)
            started = newcomer.go()
            if started != "ready":
                failures.append(f"round {round_}, newcomer: its start: {started}")
            elif newcomer.ask("open rw") != "ok":
                failures.append(f"round {round_}, newcomer: no session")
            else:
                use("newcomer", newcomer, round_)
        finally:
            writer.proc.kill()
            writer.proc.wait()
            newcomer.close()
            bystander.close()
    check(not failures, "\n  " + "\n  ".join(failures))


c.run([test_a_process_killed_in_the_middle_of_a_write_leaves_a_working_token,
       test_a_long_random_request_lets_other_processes_in_between])
