"""Bodies of the child processes of test_processes (importable by name, as
the spawn start method needs)."""

import time

import velk

COUNTER = b"ctr0"


def retry_busy(action, attempts=20000):
    for _ in range(attempts):
        try:
            return action()
        except velk.Busy:
            time.sleep(0.0005)
    raise TimeoutError("the record stayed busy")


def increment(f):
    record = f.get(COUNTER, lock=True)
    f.put(COUNTER + b"%06d" % (int(record[4:10]) + 1), replace=True)


def add_and_count(path, tag, rounds):
    """Adds `rounds` records of its own and increments the shared counter
    record as often, each increment under the counter's record lock."""
    with velk.open(path) as f:
        for n in range(rounds):
            retry_busy(lambda: f.put(tag + b"%03d" % n + b"...."))
            retry_busy(lambda: increment(f))
