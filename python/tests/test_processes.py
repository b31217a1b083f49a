"""Two processes on one shared file: record locks and appends from both."""

import multiprocessing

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
