"""Exceptions: every failure of the C library becomes a velk.Error subclass
carrying the error number and the library's own message text."""

from __future__ import annotations

import ctypes
from typing import Any, Dict, Optional, Tuple, Type


class Error(Exception):
    """A failure reported by the velk library.

    `number` is the library's error number (the bitwise complement of the
    code the C call returned), `code` that returned code, `text` the
    library's message for the number.
    """

    def __init__(self, number: int, text: Optional[str] = None, detail: Optional[str] = None):
        if text is None:
            text = message(number)
        self.number = number
        self.text = text
        self.detail = detail
        super().__init__(number, text)

    @property
    def code(self) -> int:
        return ~self.number

    def __str__(self) -> str:
        base = f"{self.text} (error {self.number})"
        return f"{base}: {self.detail}" if self.detail else base

    def __reduce__(self) -> Tuple[Type["Error"], Tuple[int, str, Optional[str]]]:
        return (type(self), (self.number, self.text, self.detail))


class Busy(Error):
    """Error 0: the record or file is locked or in use by another handle or
    process. Retrying later may succeed."""


class EndOfFile(Error):
    """Error 2: a read ran past the end, or the file is full."""


class EndOfRecord(Error, ValueError):
    """Error 1: a record longer than the file's record length."""


class NotFound(Error, KeyError):
    """Error 11 on a lookup or removal: no record has the key (or index).
    Also a KeyError, so `f[key]` behaves like a mapping."""


class Duplicate(Error):
    """Error 11 on a write that may not replace: a record with the same
    primary key (or a unique alternate key) exists."""


class FileNotFound(Error):
    """Error 12 where a file must exist: open, erase, file times."""


class FileExists(Error):
    """Error 12 where a file must not exist: create."""


class ModeError(Error):
    """Error 13: the call does not fit how the file or handle is open (a
    write on a read-only handle, a keyed call on an indexed file, ...)."""


class StateError(Error):
    """Errors 14 and 82: the call does not fit the file's state (unlocking a
    file not held exclusively, purging one not locked)."""


class InvalidFile(Error):
    """Error 17: not a file of the kind the call needs (a key call on an
    indexed file), or not a velk file at all (shorter than a header)."""


class Damaged(InvalidFile):
    """Errors 105 to 118: a keyed file whose contents are damaged."""


class PasswordError(Error):
    """Errors 53 and 61: the password is missing, wrong or refused."""


class InvalidKey(Error):
    """Errors 20, 75 and 80: a key definition text that does not parse, or a
    key number or name the file does not have."""


class InvalidArgument(Error, ValueError):
    """Errors 32, 41, 46, 60 and 195: an argument out of range or too long."""


class Unsupported(Error):
    """Errors 98 and 99: the library or server does not do this."""


class RemoteError(Error):
    """Errors 86, 180 and 196: the file server cannot be reached or speaks
    out of turn."""


class ThreadError(Error):
    """A service or file used from a thread other than the one that created
    its service (the library refuses that; the package says why)."""


_BY_NUMBER: Dict[int, Type[Error]] = {0: Busy, 1: EndOfRecord, 2: EndOfFile, 11: NotFound, 12: FileNotFound,
                                      13: ModeError, 14: StateError, 82: StateError,
                                      53: PasswordError, 61: PasswordError,
                                      20: InvalidKey, 75: InvalidKey, 80: InvalidKey,
                                      98: Unsupported, 99: Unsupported,
                                      86: RemoteError, 180: RemoteError, 196: RemoteError}
_BY_NUMBER.update({n: InvalidArgument for n in (32, 41, 46, 60, 195)})
_BY_NUMBER[17] = InvalidFile
_BY_NUMBER.update({n: Damaged for n in range(105, 119)})


def message(number: int) -> str:
    """The library's message text for an error number."""
    from ._library import loaded
    lib = loaded()
    size = ctypes.c_size_t(256)
    buffer = ctypes.create_string_buffer(size.value)
    if lib.VelkGetError(~number, buffer, ctypes.byref(size)) < 0:
        buffer = ctypes.create_string_buffer(size.value)
        lib.VelkGetError(~number, buffer, ctypes.byref(size))
    return buffer.value.decode("latin-1")


def error_for(code: int, *, writing: bool = False, creating: bool = False,
              detail: Optional[str] = None) -> Error:
    """The exception for a negative return code. Error 11 means a missing
    record, or a duplicate when `writing`; error 12 a missing file, or an
    existing one when `creating`."""
    number = ~code
    cls = _BY_NUMBER.get(number, Error)
    if number == 11 and writing:
        cls = Duplicate
    elif number == 12 and creating:
        cls = FileExists
    return cls(number, detail=detail)


def check(code: int, **context: Any) -> int:
    """Returns a non-negative code unchanged; raises for a negative one."""
    if code < 0:
        raise error_for(code, **context)
    return code
