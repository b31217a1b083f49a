"""Scans in key order, both ways, from a start, on an alternate key with
duplicates; checked against a model of the key order."""

import pytest

import velk
from conftest import PEOPLE


def team(record):
    return record[4:6]


def model_forward(f):
    """Key 1's order as the scan gives it, checked to be ordered by team
    with each team's duplicates together."""
    order = list(f.scan(key=1))
    assert sorted(order) == sorted(PEOPLE)
    assert [team(r) for r in order] == sorted(team(r) for r in PEOPLE)
    return order


@pytest.mark.parametrize("start", [None, b"AA", b"BB", b"CC", b"B", b"BC", b"A", b"ZZ", b"\0"])
def test_scans_match_the_key_order_both_ways(people, start):
    order = model_forward(people)
    normal = None if start is None else start.ljust(2, b"\0")
    forward = [r for r in order if normal is None or team(r) >= normal]
    backward = [r for r in reversed(order) if normal is None or team(r) <= normal]
    assert list(people.scan(key=1, start=start)) == forward
    assert list(people.scan(key=1, start=start, reverse=True)) == backward


def test_primary_key_scans_both_ways(people):
    assert list(people.scan()) == sorted(PEOPLE)
    assert list(people.scan(reverse=True)) == sorted(PEOPLE, reverse=True)
    assert list(people.scan(start=b"p004", reverse=True)) == sorted(PEOPLE)[3::-1]
    assert list(people.scan(start=b"p003")) == sorted(PEOPLE)[2:]
    with pytest.raises(velk.InvalidArgument):
        list(people.scan(start=b"p0035"))  # longer than the key


def test_duplicates_at_the_end_are_all_scanned_backward(people):
    # The last team value has several records: the backward scan starts at
    # the last of them even though a search finds the first.
    people.put(b"p008CC")
    people.put(b"p000CC")
    order = model_forward_with(people, PEOPLE + [b"p008CC", b"p000CC"])
    assert list(people.scan(key=1, reverse=True)) == order[::-1]
    assert list(people.scan(key=1, start=b"CC", reverse=True)) == order[::-1]


def model_forward_with(f, records):
    order = list(f.scan(key=1))
    assert sorted(order) == sorted(records)
    return order


def test_empty_file_scans_nothing(tmp_path):
    path = tmp_path / "empty.dat"
    velk.create(path, keys="[0:1:4],[0:5:2]", record_length=6)
    with velk.open(path) as f:
        for key in (0, 1):
            for start in (None, b"AA"):
                assert list(f.scan(key=key, start=start)) == []
                assert list(f.scan(key=key, start=start, reverse=True)) == []


def test_scans_see_writes_made_between_them(people):
    people.delete(b"p002")
    people.put(b"p009BB")
    order = list(people.scan(key=1, start=b"BB"))
    assert [team(r) for r in order] == [b"BB"] * 3 + [b"CC"]
    assert b"p002BB" not in order and b"p009BB" in order


def test_another_call_during_a_scan_stops_it(people_path, people):
    scan = people.scan(key=1)
    next(scan)
    people.get(b"p004")
    with pytest.raises(RuntimeError):
        next(scan)
    # A second handle scans independently of the first.
    with velk.open(people_path) as other:
        records = []
        for record in people.scan(key=0):
            records.append(record)
            other.put(record[:4] + b"ZZ", replace=True)
        assert records == sorted(PEOPLE)
    assert sorted(people.scan(key=1)) == [r[:4] + b"ZZ" for r in sorted(PEOPLE)]
