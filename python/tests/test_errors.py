"""Library failures become the right velk.Error subclasses, with the
library's number and text."""

import pickle

import pytest

import velk


def test_error_carries_number_code_and_library_text(people_path):
    with velk.open(people_path):
        with pytest.raises(velk.Busy) as caught:
            velk.open(people_path, mode="exclusive")
    error = caught.value
    assert (error.number, error.code) == (0, -1)
    assert error.text == velk.message(0) == "Record/file busy"
    assert str(error).startswith("Record/file busy (error 0)")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is velk.Busy and copy.number == 0 and str(copy) == str(error)


@pytest.mark.parametrize("action, cls, number", [
    (lambda d: velk.open(d / "missing.dat"), velk.FileNotFound, 12),
    (lambda d: velk.create(d / "people.dat", keys="[0:1:4]", record_length=6),
     velk.FileExists, 12),
    (lambda d: velk.create(d / "new.dat", keys="[0:1:4", record_length=6),
     velk.InvalidArgument, 46),
    (lambda d: velk.create(d / "new.dat", keys="[0:1:4]x", record_length=6), velk.InvalidKey, 20),
    (lambda d: velk.create(d / "new.dat", keys="[0:1:4:I]", record_length=6), velk.InvalidKey, 80),
    (lambda d: velk.create(d / "new.dat", keys="[0:1:4]", record_length=70000),
     velk.InvalidArgument, 41),
    (lambda d: velk.open(d / "people.dat", password="x" * 240), velk.PasswordError, 53),
    (lambda d: velk.erase(d / "missing.dat"), velk.FileNotFound, 12),
])
def test_failures_map_to_classes(people_path, action, cls, number):
    with pytest.raises(cls) as caught:
        action(people_path.parent)
    assert caught.value.number == number
    assert isinstance(caught.value, velk.Error)


def test_text_of_unnamed_numbers_and_invalid_files(tmp_path):
    assert velk.message(150) == "Unknown Error"
    short = tmp_path / "short.dat"
    short.write_bytes(b"[Dqekey]" + bytes(92))  # shorter than a header
    with pytest.raises(velk.InvalidFile) as caught:
        velk.open(short)
    assert caught.value.number == 17 and not isinstance(caught.value, velk.Damaged)


def test_damaged_key_blocks_raise_damaged(people_path):
    with velk.open(people_path) as f:
        for n in range(200):
            f.put(b"%04dAB" % n)
    data = bytearray(people_path.read_bytes())
    for offset in range(512, len(data)):  # every block after the header
        data[offset] = (offset * 7) & 0xFF
    people_path.write_bytes(data)
    with velk.open(people_path) as f:
        for call in (lambda: f[b"0005"], lambda: list(f.scan(key=1))):
            with pytest.raises(velk.Damaged) as caught:
                call()
            assert 105 <= caught.value.number <= 118
            assert isinstance(caught.value, velk.InvalidFile)


@pytest.mark.parametrize("bad", [{"mode": "w"}, {"mode": "exclusive", "password": 5}])
def test_arguments_checked_before_the_library(people_path, bad):
    with pytest.raises((ValueError, TypeError)):
        velk.open(people_path, **bad)
