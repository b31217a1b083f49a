"""velk: keyed and indexed record files through the velk C library.

    import velk
    velk.create("people.dat", keys="10,[1:1:20]", record_length=60, key_length=10)
    with velk.open("people.dat") as f:
        f.put(b"Ada\x8aLovelace", key=b"0000000001")
        print(f[b"0000000001"])

Records and keys are bytes in and out. Every library failure raises a
`velk.Error` subclass carrying the error number and the library's text.
A service and the files opened on it belong to the thread that created the
service; the module-level functions use a local service of the calling
thread.
"""

from __future__ import annotations

from typing import Optional, Union

from .errors import (Busy, Damaged, Duplicate, EndOfFile, EndOfRecord, Error, FileExists,
                     FileNotFound, InvalidArgument, InvalidFile, InvalidKey, ModeError, NotFound,
                     PasswordError, RemoteError, StateError, ThreadError, Unsupported, message)
from . import constants as _constants
from .constants import *  # noqa: F401,F403 (the header's named values)
from .file import File, FileLock
from .service import PathLike, Service, _service_or_default, connect, local_service

__version__ = "0.1.0"

__all__ = ["Busy", "Damaged", "Duplicate", "EndOfFile", "EndOfRecord", "Error", "File", "FileExists", "FileLock",
           "FileNotFound", "InvalidArgument", "InvalidFile", "InvalidKey", "ModeError", "NotFound",
           "PasswordError", "RemoteError", "Service", "StateError", "ThreadError", "Unsupported",
           "connect", "create", "erase", "local_service", "message", "open"]
__all__ += [name for name in vars(_constants) if name.isupper()]


def open(path: PathLike, mode: str = "rw", password: Optional[Union[str, bytes]] = None,
         service: Optional[Service] = None) -> File:
    """Opens a keyed or indexed file; see `Service.open`. Without `service`
    the calling thread's local service is used."""
    return _service_or_default(service).open(path, mode, password)


def create(path: PathLike, keys: Optional[str] = None, record_length: int = 0,
           key_length: int = 0, *, kind: str = "keyed", max_records: int = 0, options: int = 0,
           block_size_kb: int = 0, separator: int = 0x8A,
           service: Optional[Service] = None) -> None:
    """Creates a keyed or indexed file; see `Service.create`."""
    _service_or_default(service).create(path, keys, record_length, key_length, kind=kind,
                                        max_records=max_records, options=options,
                                        block_size_kb=block_size_kb, separator=separator)


def erase(path: PathLike, service: Optional[Service] = None) -> None:
    """Deletes a file no handle of this process has open; see
    `Service.erase`."""
    _service_or_default(service).erase(path)
