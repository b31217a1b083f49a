"""Thread rules: a service and its files belong to the creating thread;
each thread opens the file on its own service."""

import threading

import pytest

import velk


def run_in_thread(body):
    outcome = {}

    def wrapper():
        try:
            outcome["value"] = body()
        except BaseException as exc:  # handed to the test's thread
            outcome["error"] = exc

    thread = threading.Thread(target=wrapper)
    thread.start()
    thread.join(60)
    assert not thread.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


@pytest.mark.parametrize("use", [
    lambda f: f.get(b"p001"),
    lambda f: f.close(),
    lambda f: len(f),
    lambda f: f.service.open(f.path),
    lambda f: velk.open(f.path, service=f.service),
])
def test_other_threads_get_a_clear_error(people, use):
    with pytest.raises(velk.ThreadError) as caught:
        run_in_thread(lambda: use(people))
    assert "thread" in str(caught.value)
    assert people[b"p001"] == b"p001AA"  # still usable from its own thread


def test_threads_share_a_file_through_their_own_services(people_path, people):
    errors = []

    def writer(tag):
        try:
            with velk.open(people_path) as f:
                for n in range(50):
                    f.put(tag + b"%03d" % n + b"TT")
                    assert f[tag + b"%03d" % n] == tag + b"%03d" % n + b"TT"
            velk.local_service().close()
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=writer, args=(tag,)) for tag in (b"x", b"y", b"z")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    assert sum(1 for r in people.scan(key=1, start=b"TT") if r.endswith(b"TT")) == 150
    assert run_in_thread(lambda: velk.local_service()) is not velk.local_service()


def test_closing_a_service_closes_its_files(people_path):
    service = velk.local_service()
    f = service.open(people_path)
    service.close()
    assert f.closed and service.closed
    with pytest.raises(ValueError):
        f.get(b"p001")
    assert velk.local_service() is not service  # a fresh one replaces it
