"""Records by key on keyed files: the mapping-like surface and its errors."""

import pytest

import velk
from conftest import PEOPLE


def test_data_key_round_trip(people):
    assert people.get(b"p003") == b"p003AA"
    assert people[b"p005"] == b"p005BB"
    assert people.get(b"CC", key=1) == b"p004CC"
    assert b"p001" in people and b"p999" not in people
    assert len(people) == len(PEOPLE)
    assert list(people) == sorted(PEOPLE)

    people.put(b"p003ZZ", replace=True)
    assert people[b"p003"] == b"p003ZZ"
    assert people.get(b"ZZ", key=1) == b"p003ZZ"
    # The replaced record left its old alternate key value.
    assert sorted(r for r in people.scan(1) if r.endswith(b"AA")) == [b"p001AA", b"p006AA"]

    people.delete(b"p003")
    assert b"p003" not in people
    assert len(people) == len(PEOPLE) - 1
    with pytest.raises(KeyError):
        people[b"p003"]


def test_outside_key_round_trip(tmp_path):
    path = tmp_path / "outside.dat"
    velk.create(path, keys="8,[1:1:3]", record_length=20, key_length=8)
    with velk.open(path) as f:
        f.put(b"red\x8aapple", key=b"00000002")
        f.put(b"grn\x8apear", key=b"00000001")
        assert f[b"00000002"].rstrip(b"\0") == b"red\x8aapple"
        assert f.get(b"grn", key=1).rstrip(b"\0") == b"grn\x8apear"
        assert [r.rstrip(b"\0") for r in f] == [b"grn\x8apear", b"red\x8aapple"]
        assert f.key_layout() == "8,[1:1:3]"
        assert f.info()["key_length"] == 8


def test_write_conflicts_and_missing_keys(people):
    with pytest.raises(velk.Duplicate) as caught:
        people.put(b"p001XX")
    assert caught.value.number == 11
    assert people[b"p001"] == b"p001AA"  # the refused write changed nothing
    with pytest.raises(velk.NotFound) as caught:
        people.delete(b"p999")
    assert caught.value.number == 11 and isinstance(caught.value, KeyError)
    with pytest.raises(velk.EndOfRecord):
        people.put(b"p008AAtoo long")  # longer than the record length
    assert b"p008" not in people


@pytest.mark.parametrize("call", [
    lambda f: f.get("p001"),
    lambda f: f.put("p008AA"),
    lambda f: f.delete("p001"),
    lambda f: "p001" in f,
    lambda f: list(f.scan(start="p")),
])
def test_text_is_refused_where_bytes_belong(people, call):
    with pytest.raises(TypeError):
        call(people)


def test_bytes_like_inputs_and_read_only_handle(people_path):
    with velk.open(people_path, mode="r") as f:
        assert f.get(bytearray(b"p002")) == f.get(memoryview(b"p002")) == b"p002BB"
        with pytest.raises(velk.ModeError):
            f.put(b"p009AA")
        with pytest.raises(velk.ModeError):
            f.delete(b"p001")


def test_info_describes_the_file(people):
    info = people.info()
    assert info["kind"] == "keyed"
    assert info["record_length"] == 6
    assert info["record_count"] == len(PEOPLE)
    assert info["last_key"] == 1
    assert info["separator"] == 0x8A
    assert people.key_layout() == "[0:1:4],[0:5:2]"


def test_closed_file_refuses_calls(people_path):
    f = velk.open(people_path)
    f.close()
    f.close()  # closing twice is harmless
    assert f.closed
    with pytest.raises(ValueError):
        f.get(b"p001")
