"""Open files: records by key, in key order, by index; locks, passwords,
times, the dictionary and facts about the file."""

from __future__ import annotations

import ctypes
import os
import weakref
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, Optional, Set, Tuple, Union

from ._library import DataRef, library
from ._owner import Owned
from .errors import Error, check, error_for

if TYPE_CHECKING:
    from .service import Service

Bytes = Union[bytes, bytearray, memoryview]

# Read mode 0: a plain read, refused (Busy) while another handle of the
# process holds a lock on the record; 1: a read that tests no locks; 2: read
# and keep the record locked.
_PLAIN = 0
_NO_LOCKS = 1
_LOCK = 2
_NOT_FOUND = 11
_END = 2

_INFO_ITEMS = ("key_length", "record_length", "record_count", "file_length", "record_limit",
               "kind", "separator", "fill_percent", "block_size_kb", "options", "last_key",
               "lock_length", "creation_stamp", "header_flags")
_KIND_NAMES = {1: "keyed", 2: "indexed"}
_TIMES = {"created": 0, "written": 1, "accessed": 2}


def _bytes(value: Any, what: str) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} must be bytes, not {type(value).__name__}")


class _In:
    """A DataRef over caller bytes, kept alive as long as the object."""

    __slots__ = ("data", "ref")

    def __init__(self, value: Any, what: str) -> None:
        self.data = _bytes(value, what)
        self.ref = DataRef(len(self.data), ctypes.cast(ctypes.c_char_p(self.data), ctypes.c_void_p))


class FileLock:
    """The whole-file lock of `File.lock()`; leaving its `with` block
    unlocks the file."""

    def __init__(self, file: "File") -> None:
        self._file = file

    def __enter__(self) -> "File":
        return self._file

    def __exit__(self, *exc: object) -> None:
        self._file.unlock()


# Local files open in this process, and the identities (device, inode) of
# those that were open in the parent when this process was forked: the
# library's state came along with the fork, so opening one of them again
# here would share the parent's descriptor and byte-range locks.
_open_files: "weakref.WeakSet[File]" = weakref.WeakSet()
_inherited: Set[Tuple[int, int]] = set()


def _identity(path: str) -> Optional[Tuple[int, int]]:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return (status.st_dev, status.st_ino)


def _note_open_files_after_fork() -> None:
    _inherited.update(f._identity for f in list(_open_files) if f._handle and f._identity)


os.register_at_fork(after_in_child=_note_open_files_after_fork)


def check_not_inherited(path: str) -> None:
    """Refuses to open in a forked child a file the parent had open."""
    if _inherited and _identity(path) in _inherited:
        raise Error(0, detail=f"{path} was open in the parent when this process was forked; "
                              "the child would share the parent's locks on it. Start child "
                              "processes before opening files, or use the spawn start method")


class File(Owned):
    """An open keyed or indexed file (one library handle).

    Records and keys are bytes in and out. A file is a context manager:
    leaving the block closes it. It belongs to its service's thread.

    Keyed files: `get`, `f[key]`, `key in f`, `put`, `delete`, `scan`,
    iteration in primary-key order and `len`. Indexed files: `read_index`
    and `write_index`.
    """

    _what = "file"

    def __init__(self, service: "Service", handle: int, path: str, mode: str,
                 record_length: int) -> None:
        super().__init__(service._thread)
        self._service = service
        self._handle = handle
        self.path = path
        self.mode = mode
        self.record_length = record_length
        # Counts the calls made through the handle; a scan notices when
        # another call moved the handle's position between its steps.
        self._calls = 0
        self._identity = None if service.remote else _identity(path)
        _open_files.add(self)

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle={self._handle}"
        return f"<velk.File {self.path!r} mode={self.mode!r} {state}>"

    @property
    def service(self) -> "Service":
        return self._service

    @property
    def closed(self) -> bool:
        return self._handle == 0

    def __enter__(self) -> "File":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # Only the owning thread may close the handle; elsewhere it stays
        # open until its service is closed.
        try:
            if self._handle and not self._service.closed:
                self.close()
        except Exception:
            pass

    def close(self) -> None:
        """Closes the handle; closing a closed file does nothing. Changes
        cached while the file is held exclusively are written back."""
        if self._handle == 0:
            return
        self._check_owner()
        handle, self._handle = self._handle, 0
        self._service._files.discard(self)
        check(library().VelkClose(handle))

    def _forget(self) -> None:
        # The service closes every handle as it is destroyed.
        self._handle = 0

    def _live(self) -> int:
        if self._handle == 0:
            raise ValueError("the velk file is closed")
        self._check_owner()
        self._calls += 1
        return self._handle

    def _call(self, function: Callable[..., int], *args: Any, **context: Any) -> int:
        return check(function(self._live(), *args), **context)

    def _buffer(self, function: Callable[..., int], *args: Any, size: int = 256) -> bytes:
        """A call that fills a caller's buffer, retried once with the size
        the library asks for."""
        handle = self._live()
        needed = ctypes.c_size_t(size)
        for _ in range(2):
            buffer = ctypes.create_string_buffer(max(needed.value, 1))
            needed = ctypes.c_size_t(len(buffer))
            rc = function(handle, *args, buffer, ctypes.byref(needed))
            if rc != -47:
                check(rc)
                return buffer.raw[:needed.value]
        raise error_for(rc)

    # ---- records by key ----

    def get(self, value: Bytes, /, key: int = 0, *, lock: bool = False) -> bytes:
        """The record whose key number `key` has the value `value` (the first
        one, when the key allows duplicates). Raises `NotFound` (a KeyError)
        when no record has it, `Busy` when another handle holds its lock.
        With `lock` the record stays locked for this handle until its next
        read, write or removal, or `unlock_record()`."""
        key_in = _In(value, "key")
        out = DataRef()
        self._call(library().VelkKeyRead, ctypes.byref(out), ctypes.byref(key_in.ref), key,
                   _LOCK if lock else _PLAIN)
        return ctypes.string_at(out.data, out.length)

    def __getitem__(self, value: Bytes) -> bytes:
        return self.get(value)

    def __contains__(self, value: object) -> bool:
        # A read that tests no record locks and takes none (a seek would
        # act in the read mode of the service's previous call).
        key_in = _In(value, "key")
        return self._read(library().VelkKeyRead, ctypes.byref(key_in.ref), 0, _NO_LOCKS) is not None

    def put(self, record: Bytes, key: Optional[Bytes] = None, replace: bool = False) -> None:
        """Writes a record. Without `key` the record's keys come from its
        data; with `key` it is written under that outside key. Raises
        `Duplicate` when a record with the same primary key exists, unless
        `replace`, which replaces it."""
        record_in = _In(record, "record")
        if key is None:
            self._call(library().VelkWrite, ctypes.byref(record_in.ref), 1 if replace else 0,
                       writing=True)
        else:
            key_in = _In(key, "key")
            self._call(library().VelkKeyWrite, ctypes.byref(record_in.ref),
                       ctypes.byref(key_in.ref), 1 if replace else 0, writing=True)

    def delete(self, key: Bytes) -> None:
        """Removes the record with primary key `key`; `NotFound` when there
        is none."""
        key_in = _In(key, "key")
        self._call(library().VelkKeyRemove, ctypes.byref(key_in.ref))

    def unlock_record(self) -> None:
        """Releases the record lock that `get(..., lock=True)` took."""
        self._call(library().VelkRecordUnlock)

    # ---- key order ----

    def scan(self, key: int = 0, start: Optional[Bytes] = None,
             reverse: bool = False) -> Iterator[bytes]:
        """The records in the order of key number `key`, lowest first, or
        highest first with `reverse`. With `start` the scan begins at the
        first record whose key is at least `start` (with `reverse`: at the
        last one whose key is at most `start`). Records with equal values of
        an alternate key come in the same order both ways, reversed. A
        record that another handle holds locked raises `Busy`.

        The scan moves this handle's position: any other call on the same
        File before the scan ends makes its next step raise RuntimeError.
        To read or change records while scanning, open the file a second
        time and scan through one of the two.
        """
        start_in = None if start is None else _In(start, "start")
        if reverse:
            return self._scan_backward(key, start_in)
        return self._scan_forward(key, start_in)

    def __iter__(self) -> Iterator[bytes]:
        return self.scan()

    def _read(self, function: Callable[..., int], *args: Any) -> Optional[bytes]:
        """One read into a library DataRef: the record, or None at the end
        of the key or when the key value is missing."""
        out = DataRef()
        rc = function(self._live(), ctypes.byref(out), *args)
        if rc in (~_END, ~_NOT_FOUND):
            return None
        check(rc)
        return ctypes.string_at(out.data, out.length)

    def _next(self) -> Optional[bytes]:
        return self._read(library().VelkRead, _PLAIN)

    def _current_key(self, key: int) -> bytes:
        buffer = ctypes.create_string_buffer(512)
        ref = DataRef(len(buffer), ctypes.cast(buffer, ctypes.c_void_p))
        self._call(library().VelkGetKey, ctypes.byref(ref), key, 1)
        return buffer.raw[:ref.length]

    def _scan_steps(self, steps: Iterator[Optional[bytes]]) -> Iterator[bytes]:
        """Yields the records of `steps` until one is None, refusing to go on
        after another call used the handle."""
        for record in steps:
            if record is None:
                return
            mark = self._calls
            yield record
            if self._calls != mark:
                raise RuntimeError("the velk file was used by another call during a scan; "
                                   "open it a second time to scan while reading or writing")

    def _scan_forward(self, key: int, start: Optional[_In]) -> Iterator[bytes]:
        def steps() -> Iterator[Optional[bytes]]:
            if start is None:
                first = self._read(library().VelkRecordRead, 1, key, _PLAIN)
            else:
                # A missing start value leaves the position where it would
                # be, so the next sequential read returns the next greater.
                first = self._read(library().VelkKeyRead, ctypes.byref(start.ref), key, _PLAIN)
                if first is None:
                    first = self._next()
            yield first
            while True:
                yield self._next()
        return self._scan_steps(steps())

    def _scan_backward(self, key: int, start: Optional[_In]) -> Iterator[bytes]:
        lib = library()

        def back() -> Optional[bytes]:
            # Two entries back from the position, then one forward: the
            # record before the one the position names.
            self._call(lib.VelkExecuteDirection, -1)
            return self._next()

        def steps() -> Iterator[Optional[bytes]]:
            begin = start
            if begin is None:
                last = ctypes.create_string_buffer(512)
                ref = DataRef(len(last), ctypes.cast(last, ctypes.c_void_p))
                rc = lib.VelkGetKey(self._live(), ctypes.byref(ref), key, 5)
                if rc in (~_END, ~_NOT_FOUND):
                    return
                check(rc)
                begin = _In(last.raw[:ref.length], "start")
            found = self._read(lib.VelkKeyRead, ctypes.byref(begin.ref), key, _PLAIN)
            if found is not None:
                # The search finds the first of equal values: walk over the
                # rest so that the scan starts from the last of them.
                value = self._current_key(key)
                while True:
                    following = self._next()
                    if following is None:
                        # At the end the position stays on the last record.
                        yield found
                        break
                    if self._current_key(key) != value:
                        break
                    found = following
            while True:
                yield back()
        return self._scan_steps(steps())

    def __len__(self) -> int:
        return self._info(2)

    # ---- indexed files (and keyed files by record number) ----

    def read_index(self, index: int, *, lock: bool = False) -> bytes:
        """The record at `index` (0 is the first) of an indexed file, or the
        record with record number `index` of a keyed file. `EndOfFile`
        beyond the file's end; `NotFound` for a keyed file's free slot."""
        out = DataRef()
        self._call(library().VelkIndexRead, ctypes.byref(out), index, _LOCK if lock else _PLAIN)
        return ctypes.string_at(out.data, out.length)

    def index_of(self, value: Bytes, /, key: int = 0) -> int:
        """The record number of the keyed file's record whose key number
        `key` has the value `value`: the index that `read_index`,
        `write_index` and `remove_index` take for it. `NotFound` when no
        record has the value."""
        key_in = _In(value, "key")
        position = ctypes.c_int64(0)
        self._call(library().VelkGetKeyPosition, ctypes.byref(key_in.ref), key,
                   ctypes.byref(position))
        return position.value

    def write_index(self, index: int, record: Bytes) -> None:
        """Writes the record at `index` of an indexed file (or rewrites record
        number `index` of a keyed file)."""
        record_in = _In(record, "record")
        self._call(library().VelkIndexWrite, ctypes.byref(record_in.ref), index, 1)

    def remove_index(self, index: int) -> None:
        """Removes record number `index` of a keyed file."""
        self._call(library().VelkIndexRemove, index)

    # ---- whole-file calls ----

    def lock(self) -> FileLock:
        """Makes this handle the file's only user, here and in other
        processes, and returns a context manager that unlocks on leaving.
        `Busy` when another handle of the process or another process has the
        file open. Locking a file already held by this handle does nothing."""
        self._call(library().VelkFileLock)
        return FileLock(self)

    def unlock(self) -> None:
        """Shares the file again after `lock()` or an exclusive open;
        `StateError` when it is not held exclusively."""
        self._call(library().VelkFileUnlock)

    def purge(self) -> None:
        """Removes every record; the file must be held exclusively."""
        self._call(library().VelkPurge)

    def _info(self, which: int) -> int:
        value = ctypes.c_int(0)
        self._call(library().VelkGetFileInfo, which, ctypes.byref(value))
        return value.value

    def info(self) -> Dict[str, Any]:
        """Facts about the file: key_length, record_length, record_count,
        file_length, record_limit, kind ("keyed", "indexed" or "other"),
        separator, fill_percent, block_size_kb, options (the creation option
        bits), last_key (the highest key number), lock_length,
        creation_stamp and header_flags."""
        facts: Dict[str, Any] = {name: self._info(which) for which, name in enumerate(_INFO_ITEMS)}
        facts["kind"] = _KIND_NAMES.get(facts["kind"], "other")
        return facts

    def key_layout(self) -> str:
        """The key definition of a keyed file, as text in the form that
        `create` takes."""
        return self._buffer(library().VelkGetKeyLayout).rstrip(b"\0").decode("latin-1")

    # ---- passwords ----

    def set_password(self, password: Union[str, bytes], protection: int = 0) -> None:
        """Sets the password of a keyed file held exclusively. Without the
        password, protection `PROTECT_NO_OPEN` (0) and 2 refuse every open,
        `PROTECT_READ_ONLY` (1) and 3 allow read-only opens. This is the file format's protection, not
        encryption: the records stay readable to anyone who can read the
        file."""
        text = password.encode("utf-8") if isinstance(password, str) else _bytes(password,
                                                                               "password")
        self._call(library().VelkPasswordSet, text, len(text), protection & 0xFF)

    def copy_password(self, source: "File") -> None:
        """Gives this file (keyed, held exclusively, without a password) the
        password of `source`."""
        if not isinstance(source, File):
            raise TypeError("source must be a velk.File")
        self._call(library().VelkPasswordCopy, source._live())

    def remove_password(self) -> None:
        """Removes the password of an empty keyed file held exclusively."""
        self._call(library().VelkPasswordRemove)

    # ---- times ----

    def get_time(self, which: str = "written") -> int:
        """A file time in whole seconds since 1970-01-01 UTC: "written",
        "accessed" or "created" (where the file system records it)."""
        value = ctypes.c_uint64(0)
        self._call(library().VelkGetFileTime, ctypes.byref(value), _time_kind(which))
        return value.value

    def set_time(self, seconds: int, which: str = "written") -> None:
        """Sets the "written" or "accessed" time, in seconds since 1970."""
        self._call(library().VelkSetFileTime, seconds, _time_kind(which))

    # ---- the embedded data dictionary ----

    def read_dictionary(self, element: int) -> bytes:
        """The bytes of dictionary element `element` of a keyed file."""
        return self._buffer(library().VelkDictionaryRead, element)

    def write_dictionary(self, element: int, data: Bytes) -> None:
        """Writes dictionary element `element` of a keyed file."""
        data = _bytes(data, "data")
        self._call(library().VelkDictionaryWrite, element, data, len(data))

    def remove_dictionary(self, element: int) -> None:
        """Removes dictionary element `element` of a keyed file."""
        self._call(library().VelkDictionaryRemove, element)


def _time_kind(which: str) -> int:
    if which not in _TIMES:
        raise ValueError(f"which must be one of {sorted(_TIMES)}, not {which!r}")
    return _TIMES[which]
