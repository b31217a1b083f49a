"""Records by index: indexed files, and keyed files by record number."""

import pytest

import velk


@pytest.fixture
def slots(tmp_path):
    path = tmp_path / "slots.dat"
    velk.create(path, kind="indexed", record_length=8, max_records=10)
    with velk.open(path) as f:
        yield f


def test_index_round_trip(slots):
    slots.write_index(3, b"three")
    slots.write_index(0, b"zero....")
    slots.write_index(3, b"THREE")  # rewriting a slot replaces it
    assert slots.read_index(3) == b"THREE\0\0\0"
    assert slots.read_index(0) == b"zero...."
    assert slots.read_index(1) == bytes(8)  # a slot below the end never written
    assert len(slots) == 4
    assert slots.info()["kind"] == "indexed"
    assert slots.info()["record_limit"] == 10


def test_index_limits_and_keyed_calls(slots, tmp_path):
    slots.write_index(2, b"two")
    with pytest.raises(velk.EndOfFile):
        slots.read_index(10)  # at the record limit
    velk.create(tmp_path / "open.dat", kind="indexed", record_length=8)
    with velk.open(tmp_path / "open.dat") as unlimited:
        unlimited.write_index(2, b"two")
        with pytest.raises(velk.EndOfFile):
            unlimited.read_index(3)  # past the last record written
    with pytest.raises(velk.InvalidArgument):
        slots.read_index(2**31)
    with pytest.raises(velk.EndOfRecord):
        slots.write_index(1, b"nine byte")
    for call in (lambda: slots.get(b"k"), lambda: slots.delete(b"k"), lambda: b"k" in slots):
        with pytest.raises(velk.ModeError):
            call()
    with pytest.raises(velk.InvalidFile):
        slots.key_layout()  # only keyed files have keys


def test_keyed_records_by_record_number(people):
    index = people.index_of(b"BB", key=1)  # the first record of team BB
    first_bb = people.get(b"BB", key=1)
    assert people.read_index(index) == first_bb
    assert people.index_of(first_bb[:4]) == index
    people.write_index(index, first_bb[:4] + b"XX")
    assert people[first_bb[:4]] == first_bb[:4] + b"XX"
    people.remove_index(index)
    assert first_bb[:4] not in people
    with pytest.raises(velk.NotFound):
        people.read_index(index)  # the freed slot
    with pytest.raises(velk.NotFound):
        people.index_of(first_bb[:4])
