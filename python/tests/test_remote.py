"""Remote services: connecting to a file server over loopback."""

import socket

import pytest

import velk


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("tls", [False, True])
def test_connect_to_a_closed_port_raises_remote_error(tls):
    with pytest.raises(velk.RemoteError) as caught:
        velk.connect("127.0.0.1", closed_port(), tls=tls, user="u", secret="hidden")
    assert caught.value.number == 86
    assert "hidden" not in str(caught.value)


@pytest.mark.parametrize("host, port", [("", 7000), ("127.0.0.1", 0), ("127.0.0.1", 70000),
                                        ("127.0.0.1", "7000")])
def test_connect_checks_its_arguments(host, port):
    with pytest.raises(ValueError):
        velk.connect(host, port)
