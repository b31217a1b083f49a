"""Whole-file calls: locks, passwords, purge, erase, times, the dictionary,
library and service options."""

import pytest

import velk
from conftest import PEOPLE


def test_lock_is_a_context_manager_that_shares_again(people_path, people):
    with people.lock() as locked:
        assert locked is people
        people.lock()  # already held: nothing to do
        with pytest.raises(velk.Busy):
            velk.open(people_path)
        people.put(b"p010DD")
    with velk.open(people_path) as again:  # shared once more
        assert again[b"p010"] == b"p010DD"
    with pytest.raises(velk.StateError):
        people.unlock()


def test_lock_refused_while_another_handle_is_open(people_path, people):
    with velk.open(people_path):
        with pytest.raises(velk.Busy):
            people.lock()


def test_purge_needs_the_file_held(people):
    with pytest.raises(velk.StateError) as caught:
        people.purge()
    assert caught.value.number == 82
    with people.lock():
        people.purge()
    assert len(people) == 0 and list(people) == []


def test_record_lock_is_held_until_released(people_path, people):
    assert people.get(b"p002", lock=True) == b"p002BB"
    with velk.open(people_path) as other:
        with pytest.raises(velk.Busy):
            other.get(b"p002")
        assert other.get(b"p003") == b"p003AA"
        people.unlock_record()
        assert other.get(b"p002") == b"p002BB"


def test_password_round_trip(tmp_path, people_path):
    with velk.open(people_path, mode="exclusive") as f:
        f.set_password("secret1", protection=velk.PROTECT_READ_ONLY)
    with pytest.raises(velk.PasswordError):
        velk.open(people_path)
    with velk.open(people_path, mode="r") as f:  # protection 1 allows reading
        assert f[b"p001"] == b"p001AA"
    with velk.open(people_path, password="secret1") as f:
        f.put(b"p011EE")

    target_path = tmp_path / "target.dat"
    velk.create(target_path, keys="[0:1:4]", record_length=6)
    with velk.open(target_path, mode="exclusive") as target, \
            velk.open(people_path, password="secret1") as source:
        target.copy_password(source)
        target.remove_password()  # still empty, so it may lose it again
        target.copy_password(source)
    with pytest.raises(velk.PasswordError):
        velk.open(target_path, password="wrong")
    with velk.open(target_path, password="secret1", mode="exclusive") as target:
        target.put(b"t001")
        with pytest.raises(velk.ModeError):
            target.remove_password()  # it holds a record now


def test_erase_refuses_an_open_file(people_path):
    f = velk.open(people_path)
    with pytest.raises(velk.Busy):
        velk.erase(people_path)
    f.close()
    velk.erase(people_path)
    assert not people_path.exists()


def test_file_time_round_trip(people):
    people.set_time(1_000_000_000, "written")
    assert people.get_time("written") == 1_000_000_000
    people.set_time(1_500_000_000, "accessed")
    assert people.get_time("accessed") == 1_500_000_000
    with pytest.raises(ValueError):
        people.get_time("modified")


def test_dictionary_round_trip(people):
    with pytest.raises(velk.EndOfFile):
        people.write_dictionary(1, b"gap")  # elements are appended in order
    people.write_dictionary(0, b"name\x8aage")
    people.write_dictionary(1, b"x" * 1000)  # longer than the first buffer
    assert people.read_dictionary(0) == b"name\x8aage"
    assert people.read_dictionary(1) == b"x" * 1000
    people.remove_dictionary(1)
    with pytest.raises(velk.NotFound):
        people.read_dictionary(1)
    assert people.read_dictionary(0) == b"name\x8aage"


def test_options(people):
    service = velk.local_service()
    assert service.get_library_option(velk.LIB_BLOCK_BUFFERS) == 5
    service.set_library_option(velk.LIB_BLOCK_BUFFERS, 8)
    assert service.get_library_option(velk.LIB_BLOCK_BUFFERS) == 8
    service.set_library_option(velk.LIB_BLOCK_BUFFERS, 5)
    with pytest.raises(velk.InvalidArgument):
        service.set_library_option(velk.LIB_BLOCK_BUFFERS, 21)
    with pytest.raises(velk.InvalidArgument):
        service.get_library_option(velk.LIB_MEMORY_MAP + 1)

    # Service option 0 lets a write give the key of a file whose key 0 lies
    # in the record data.
    with pytest.raises(velk.ModeError):
        people.put(b"p012FF", key=b"p012")
    service.set_service_option(velk.SERVICE_KEY_WRITE_IN_DATA, 1)
    try:
        assert service.get_service_option(velk.SERVICE_KEY_WRITE_IN_DATA) == -1
        people.put(b"p012FF", key=b"p012")
        assert len(people) == len(PEOPLE) + 1
    finally:
        service.set_service_option(velk.SERVICE_KEY_WRITE_IN_DATA, 0)
