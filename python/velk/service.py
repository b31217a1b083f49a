"""Services: the local file engine or a connection to a file server."""

from __future__ import annotations

import atexit
import ctypes
import os
import threading
import weakref
from typing import TYPE_CHECKING, Optional, Union

from ._library import library
from ._owner import Owned
from .errors import Error, check, error_for

if TYPE_CHECKING:
    from .file import File

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_MODES = {"r": 0x04, "rw": 0x00, "exclusive": 0x01}
_KINDS = {"keyed": 1, "indexed": 2}


def _text(value: Optional[Union[str, bytes]], what: str) -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, bytes):
        text = value
    elif isinstance(value, str):
        text = value.encode("utf-8")
    else:
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if b"\0" in text:
        raise ValueError(f"{what} must not contain a zero byte")
    return text


def _path(path: PathLike) -> bytes:
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("path must not contain a zero byte")
    return encoded


class Service(Owned):
    """A velk service: local (the library's own file engine) or remote (a
    connection to a file server). Get one from `local_service()` or
    `connect()`.

    A service and every file opened on it belong to the thread that created
    the service; using them from another thread raises `ThreadError`. A
    service is a context manager: leaving the block closes it, and with it
    every file still open on it.
    """

    _what = "service"
    _lookup_error = 182

    def __init__(self, number: int, remote: bool, where: str) -> None:
        super().__init__(threading.get_ident())
        self._number = number
        self._remote = remote
        self._where = where
        self._files: "weakref.WeakSet[File]" = weakref.WeakSet()
        _all_services.add(self)

    @property
    def number(self) -> int:
        """The library's service number (0 once closed)."""
        return self._number

    @property
    def remote(self) -> bool:
        return self._remote

    @property
    def closed(self) -> bool:
        return self._number == 0

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"number={self._number}"
        return f"<velk.Service {self._where} {state}>"

    def __enter__(self) -> "Service":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # Only the creating thread may destroy the service (a thread's own
        # local service usually goes with the thread); elsewhere it lives on
        # until the process ends.
        try:
            if self._number and self._pid == os.getpid() and \
                    self._thread == threading.get_ident():
                self.close()
        except Exception:
            pass

    def _live(self) -> int:
        if self._number == 0:
            raise ValueError("the velk service is closed")
        self._check_owner()
        return self._number

    def close(self) -> None:
        """Closes every file still open on the service, then the service.
        Closing a closed service does nothing."""
        if self._number == 0:
            return
        self._check_owner()
        for file in list(self._files):
            file._forget()
        number, self._number = self._number, 0
        check(library().VelkDestroyService(number))

    # ---- files ----

    def open(self, path: PathLike, mode: str = "rw", password: Optional[Union[str, bytes]] = None,
             *, remote_text: Optional[Union[str, bytes]] = None) -> "File":
        """Opens a keyed or indexed file and returns a `File`.

        `mode` is "rw" (shared read-write), "r" (a read-only handle) or
        "exclusive" (no other handle, here or in another process, may have
        the file open while this one does). `password` is the file's password
        when it has one. `remote_text` goes unchanged to a file server.
        """
        from .file import File, check_not_inherited
        if mode not in _MODES:
            raise ValueError(f"mode must be one of {sorted(_MODES)}, not {mode!r}")
        number = self._live()
        encoded = _path(path)
        if not self._remote:
            check_not_inherited(os.fsdecode(encoded))
        handle = ctypes.c_int(0)
        rc = library().VelkOpen(number, ctypes.byref(handle), encoded, 0,
                                _text(password, "password"), _text(remote_text, "remote_text"),
                                _MODES[mode])
        check(rc, detail=os.fsdecode(encoded))
        file = File(self, handle.value, os.fsdecode(encoded), mode, rc)
        self._files.add(file)
        return file

    def create(self, path: PathLike, keys: Optional[str] = None, record_length: int = 0,
               key_length: int = 0, *, kind: str = "keyed", max_records: int = 0,
               options: int = 0, block_size_kb: int = 0, separator: int = 0x8A) -> None:
        """Creates a file; it must not exist yet (`FileExists` otherwise).

        `kind` is "keyed" or "indexed". For a keyed file `keys` is the key
        definition text, for example "10,[1:1:5]" (an outside key of 10
        bytes as key 0, and bytes 1 to 5 of field 1 as key 1) or "[0:1:8]"
        (key 0 is bytes 1 to 8 of the record); without `keys` a keyed file
        with a `key_length` gets that outside key as its only key.
        `record_length` is the longest record in bytes, `max_records` a
        record limit (0: none), `options` the creation option bits
        (`CREATE_MAP_BASED`, `CREATE_CONTINUED`, `CREATE_NO_SEPARATOR`, ...
        combined with |), `block_size_kb` 0 to let the library choose, and
        `separator` the byte between the fields of a record.
        """
        if kind not in _KINDS:
            raise ValueError(f"kind must be 'keyed' or 'indexed', not {kind!r}")
        if keys is None and kind == "keyed" and key_length:
            keys = str(key_length)
        number = self._live()
        encoded = _path(path)
        rc = library().VelkFileCreate(number, encoded, _KINDS[kind], record_length, key_length,
                                      max_records, _text(keys, "keys"), options, block_size_kb,
                                      separator)
        if rc < 0:
            raise error_for(rc, creating=True, detail=os.fsdecode(encoded))

    def erase(self, path: PathLike) -> None:
        """Deletes a file (or an empty folder) that no handle of this process
        has open."""
        number = self._live()
        encoded = _path(path)
        check(library().VelkErase(number, encoded), detail=os.fsdecode(encoded))

    # ---- options ----

    def get_library_option(self, option: int) -> int:
        """Library option 0..8 (`LIB_BLOCK_BUFFERS`, ...; a remote service
        asks its server). Switches read -1 when on and 0 when off; counts
        read their value."""
        value = ctypes.c_int(0)
        check(library().VelkGetLibOption(self._live(), option, ctypes.byref(value)))
        return value.value

    def set_library_option(self, option: int, value: int) -> None:
        """Sets library option 0..8; a switch is on for any non-zero value.
        Local library options hold for the whole process."""
        check(library().VelkSetLibOption(self._live(), option, int(value)))

    def get_service_option(self, option: int) -> int:
        """Service option (locally only 0: -1 when on, 0 when off)."""
        value = ctypes.c_int(0)
        check(library().VelkGetServiceOption(self._live(), option, ctypes.byref(value)))
        return value.value

    def set_service_option(self, option: int, value: int) -> None:
        """Sets a service option. Local option 0
        (`SERVICE_KEY_WRITE_IN_DATA`) on lets `File.put` give a key for a
        file whose key 0 lies in the record data."""
        check(library().VelkSetServiceOption(self._live(), option, int(value)))


def _create_service(host: Optional[bytes], port: int, tls: bool, ca_file: Optional[bytes],
                    user: Optional[bytes], secret: Optional[bytes], where: str) -> Service:
    number = ctypes.c_int(0)
    rc = library().VelkCreateService(ctypes.byref(number), host, port, 1 if tls else 0, ca_file,
                                     user, secret)
    check(rc, detail=None if host is None else f"cannot set up a service with {where}")
    return Service(number.value, host is not None, where)


_all_services: "weakref.WeakSet[Service]" = weakref.WeakSet()
_defaults = threading.local()


def local_service() -> Service:
    """The calling thread's own local service, made on first use. The
    module-level `open`, `create` and `erase` use it when given no service."""
    service = getattr(_defaults, "service", None)
    if service is None or service.closed or service._pid != os.getpid():
        service = _create_service(None, 0, False, None, None, None, "local")
        _defaults.service = service
    return service


def connect(host: str, port: int, tls: bool = True, ca_file: Optional[PathLike] = None,
            user: Optional[Union[str, bytes]] = None,
            secret: Optional[Union[str, bytes]] = None) -> Service:
    """Connects to a velk file server and returns a remote `Service`, usable
    as `service=` of `open`, `create` and `erase`.

    With `tls` the server's certificate is always checked: against
    `ca_file` when given (a self-signed server's own certificate may be
    given there), else against the system's trusted certificates, and it
    must name `host`. `user` and `secret` go to the server in the set-up
    request; the package keeps neither. A server that cannot be reached or
    refuses the set-up raises `RemoteError`.
    """
    if not isinstance(port, int) or not 0 < port < 65536:
        raise ValueError(f"port must be 1..65535, not {port!r}")
    encoded_host = _text(host, "host")
    if not encoded_host:
        raise ValueError("host must not be empty")
    return _create_service(encoded_host, port, tls, None if ca_file is None else _path(ca_file),
                           _text(user, "user"), _text(secret, "secret"),
                           f"{host}:{port}" + (" tls" if tls else ""))


def _service_or_default(service: Optional[Service]) -> Service:
    if service is None:
        return local_service()
    if not isinstance(service, Service):
        raise TypeError(f"service must be a velk.Service, not {type(service).__name__}")
    return service


@atexit.register
def _close_at_exit() -> None:
    # Files held exclusively keep changed blocks cached until closed: close
    # what this thread may still close. Other threads' services cannot be
    # closed from here; their files were written back call by call unless
    # held exclusively.
    for service in list(_all_services):
        if service._pid == os.getpid() and service._thread == threading.get_ident():
            try:
                service.close()
            except Error:
                pass
