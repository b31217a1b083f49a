"""Remote services: connecting to a file server over loopback."""

import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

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


def server_binary():
    """velk-server: VELK_SERVER, else built beside the library that
    VELK_LIBRARY names."""
    named = os.environ.get("VELK_SERVER")
    if named:
        return Path(named)
    library = os.environ.get("VELK_LIBRARY")
    if library:
        for candidate in (Path(library).parent / "server" / "velk-server",
                          Path(library).parent / "velk-server"):
            if candidate.exists():
                return candidate
    found = shutil.which("velk-server")
    return Path(found) if found else None


def self_signed_certificate(folder):
    """A certificate for 127.0.0.1 and its key, made by the openssl tool."""
    cert, key = folder / "server.pem", folder / "server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    return cert, key


@pytest.fixture(params=["plain", "tls"])
def server(request, tmp_path):
    """A velk-server on a free loopback port, serving tmp_path/root, plain
    or with TLS; yields (port, CA file or None) and stops it afterwards."""
    binary = server_binary()
    if binary is None or not binary.exists():
        pytest.skip("velk-server is not built")
    root = tmp_path / "root"
    root.mkdir()
    port_file = tmp_path / "port"
    args = [str(binary), "--data-root", str(root), "--port-file", str(port_file),
            "--log-level", "warn"]
    ca_file = None
    if request.param == "tls":
        if shutil.which("openssl") is None:
            pytest.skip("the openssl tool is not installed")
        ca_file, key = self_signed_certificate(tmp_path)
        args += ["--listen-tls", "127.0.0.1:0", "--tls-cert", str(ca_file), "--tls-key", str(key)]
    else:
        args += ["--listen", "127.0.0.1:0"]
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        port = None
        while port is None:
            if port_file.exists():
                fields = port_file.read_text().split()
                if len(fields) >= 3:
                    port = int(fields[2])
                    break
            if process.poll() is not None:
                pytest.fail("velk-server exited at start: " + process.stderr.read().decode())
            if time.monotonic() > deadline:
                pytest.fail("velk-server wrote no port file")
            time.sleep(0.01)
        yield port, ca_file
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stderr.close()


def test_round_trip_through_velk_server(server, tmp_path):
    port, ca_file = server
    with velk.connect("127.0.0.1", port, tls=ca_file is not None, ca_file=ca_file, user="user",
                      secret="secret") as service:
        assert service.remote
        service.create("remote.dat", keys="[0:1:4],[0:5:2]", record_length=6)
        with pytest.raises(velk.FileExists):
            service.create("remote.dat", keys="[0:1:4]", record_length=6)
        with velk.open("remote.dat", service=service) as f:
            for record in (b"r001AA", b"r002BB", b"r003AA"):
                f.put(record)
            with pytest.raises(velk.Duplicate):
                f.put(b"r001ZZ")
            assert f[b"r002"] == b"r002BB"
            assert b"r009" not in f and len(f) == 3
            with pytest.raises(velk.NotFound):
                f.get(b"r009")
            forward = list(f.scan(key=1))
            assert sorted(forward) == [b"r001AA", b"r002BB", b"r003AA"]
            assert list(f.scan(key=1, reverse=True)) == forward[::-1]
            assert f.key_layout() == "[0:1:4],[0:5:2]"
            assert f.info()["record_count"] == 3
            with f.lock():
                f.delete(b"r003")
            assert len(f) == 2
        with pytest.raises(velk.FileNotFound):
            velk.open("missing.dat", service=service)
        service.erase("remote.dat")
    assert service.closed

    if ca_file is not None:  # a certificate that does not vouch for the server
        (tmp_path / "other").mkdir()
        other, _ = self_signed_certificate(tmp_path / "other")
        with pytest.raises(velk.RemoteError):
            velk.connect("127.0.0.1", port, tls=True, ca_file=other)
