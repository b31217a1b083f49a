"""Shared fixtures: files made fresh in pytest's temporary folder."""

import pytest

import velk

# Records of the "people" file: a 4-byte primary key, then a 2-byte team
# code that key 1 indexes with duplicates.
PEOPLE = [b"p001AA", b"p002BB", b"p003AA", b"p004CC", b"p005BB", b"p006AA", b"p007BB"]


@pytest.fixture
def people_path(tmp_path):
    path = tmp_path / "people.dat"
    velk.create(path, keys="[0:1:4],[0:5:2]", record_length=6)
    with velk.open(path) as f:
        for record in PEOPLE:
            f.put(record)
    return path


@pytest.fixture
def people(people_path):
    with velk.open(people_path) as f:
        yield f
