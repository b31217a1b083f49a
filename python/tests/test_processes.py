"""Two processes on one shared file: record locks and appends from both."""

import multiprocessing
import os
import signal
import time

import velk
from workers import COUNTER, add_and_count

ROUNDS = 400


def test_two_processes_share_one_file(tmp_path):
    path = tmp_path / "shared.dat"
    velk.create(path, keys="[0:1:4]", record_length=10)
    with velk.open(path) as f:
        f.put(COUNTER + b"000000")

    spawn = multiprocessing.get_context("spawn")
    children = [spawn.Process(target=add_and_count, args=(str(path), tag, ROUNDS))
                for tag in (b"a", b"b")]
    for child in children:
        child.start()
    for child in children:
        child.join(120)
    for child in children:
        if child.is_alive():
            child.kill()
            child.join()
    assert [child.exitcode for child in children] == [0, 0]

    with velk.open(path) as f:
        # No increment was lost: each ran under the counter's record lock.
        assert f[COUNTER] == COUNTER + b"%06d" % (2 * ROUNDS)
        assert len(f) == 2 * ROUNDS + 1
        assert [r[:4] for r in f.scan(start=b"a999", reverse=True)][:1] == [b"a%03d" % (ROUNDS - 1)]
        assert sum(1 for r in f if r.startswith(b"b")) == ROUNDS


def forked_child_code(people_path, people, other_path):
    """In the child: 0 when the parent's handle and a new open of the
    parent's file are refused (either would share the parent's locks) and
    another file opens normally."""
    for action in (lambda: people.get(b"p001"), lambda: velk.open(people_path)):
        try:
            action()
            return 1
        except velk.Error as error:
            if "fork" not in str(error):
                return 2
    with velk.open(other_path) as other:
        return 0 if len(other) == 0 else 3


def test_a_forked_child_cannot_use_the_parents_file(tmp_path, people_path, people):
    other_path = tmp_path / "other.dat"
    velk.create(other_path, keys="[0:1:4]", record_length=6)
    pid = os.fork()
    if pid == 0:
        try:
            code = forked_child_code(people_path, people, other_path)
        except BaseException:
            code = 4
        os._exit(code)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    if not done:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert done and os.waitstatus_to_exitcode(status) == 0
    assert people[b"p001"] == b"p001AA"  # the parent's handle is untouched
