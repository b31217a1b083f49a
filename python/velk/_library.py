"""Finding libvelk.so and declaring the C functions the package calls.

The library is looked for, in this order: the file named by the VELK_LIBRARY
environment variable (when it is set it must load: a wrong setting is an
error, never silently replaced by another copy), a libvelk.so in the package's
own folder, then the system's library path. Only this package reads the
variable; the C library reads no environment.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import List, Optional

c_int = ctypes.c_int
c_uint = ctypes.c_uint
c_char_p = ctypes.c_char_p
c_void_p = ctypes.c_void_p
c_size_t = ctypes.c_size_t
c_uint64 = ctypes.c_uint64
c_int64 = ctypes.c_int64


class DataRef(ctypes.Structure):
    """The C `DataRef`: a signed 32-bit length and a pointer to bytes."""

    _fields_ = [("length", ctypes.c_int32), ("data", c_void_p)]


_P_DATAREF = ctypes.POINTER(DataRef)
_P_INT = ctypes.POINTER(c_int)
_P_SIZE = ctypes.POINTER(c_size_t)

# name: argument types; every function returns int.
_PROTOTYPES = {
    "VelkLibInit": [c_int],
    "VelkCreateService": [_P_INT, c_char_p, c_uint, c_int, c_char_p, c_char_p, c_char_p],
    "VelkDestroyService": [c_int],
    "VelkGetError": [c_int, c_char_p, _P_SIZE],
    "VelkGetLibOption": [c_int, c_int, _P_INT],
    "VelkSetLibOption": [c_int, c_int, c_int],
    "VelkGetServiceOption": [c_int, c_int, _P_INT],
    "VelkSetServiceOption": [c_int, c_int, c_int],
    "VelkOpen": [c_int, _P_INT, c_char_p, ctypes.c_short, c_char_p, c_char_p, c_int],
    "VelkClose": [c_int],
    "VelkRead": [c_int, _P_DATAREF, c_int],
    "VelkKeyRead": [c_int, _P_DATAREF, _P_DATAREF, c_int, c_int],
    "VelkIndexRead": [c_int, _P_DATAREF, c_uint64, c_int],
    "VelkRecordRead": [c_int, _P_DATAREF, c_int, c_int, c_int],
    "VelkGetKey": [c_int, _P_DATAREF, c_int, c_int],
    "VelkKeySeek": [c_int, _P_DATAREF, c_int],
    "VelkGetKeyPosition": [c_int, _P_DATAREF, c_int, ctypes.POINTER(c_int64)],
    "VelkWrite": [c_int, _P_DATAREF, c_int],
    "VelkKeyWrite": [c_int, _P_DATAREF, _P_DATAREF, c_int],
    "VelkIndexWrite": [c_int, _P_DATAREF, c_uint64, c_int],
    "VelkKeyRemove": [c_int, _P_DATAREF],
    "VelkIndexRemove": [c_int, c_uint64],
    "VelkFileCreate": [c_int, c_char_p, c_int, c_uint, c_uint, c_uint, c_char_p, c_uint, c_uint,
                       ctypes.c_ubyte],
    "VelkFileLock": [c_int],
    "VelkFileUnlock": [c_int],
    "VelkRecordUnlock": [c_int],
    "VelkPasswordSet": [c_int, c_char_p, c_size_t, ctypes.c_ubyte],
    "VelkPasswordCopy": [c_int, c_int],
    "VelkPasswordRemove": [c_int],
    "VelkErase": [c_int, c_char_p],
    "VelkPurge": [c_int],
    "VelkGetFileTime": [c_int, ctypes.POINTER(c_uint64), c_int],
    "VelkSetFileTime": [c_int, c_uint64, c_int],
    "VelkGetFileInfo": [c_int, c_int, _P_INT],
    "VelkDictionaryRead": [c_int, c_int, c_void_p, _P_SIZE],
    "VelkDictionaryWrite": [c_int, c_int, c_char_p, c_int],
    "VelkDictionaryRemove": [c_int, c_int],
    "VelkGetKeyLayout": [c_int, c_char_p, _P_SIZE],
    "VelkExecuteDirection": [c_int, c_int],
}

# Re-entrant: a failed initialisation looks up its error text, which loads
# the library through the same lock.
_lock = threading.RLock()
_loaded: Optional[ctypes.CDLL] = None
_lib: Optional[ctypes.CDLL] = None


def _candidates() -> List[str]:
    named = os.environ.get("VELK_LIBRARY")
    if named:
        return [named]
    here = Path(__file__).resolve().parent
    found = sorted(here.glob("libvelk.so*"))
    if found:
        return [str(found[0])]
    system = ctypes.util.find_library("velk")
    return [name for name in (system, "libvelk.so.0", "libvelk.so") if name]


def _load() -> ctypes.CDLL:
    errors = []
    for name in _candidates():
        try:
            lib = ctypes.CDLL(name)
        except OSError as exc:
            errors.append(f"{name}: {exc}")
            continue
        for function, argtypes in _PROTOTYPES.items():
            fn = getattr(lib, function)
            fn.argtypes = argtypes
            fn.restype = c_int
        return lib
    hint = ("set VELK_LIBRARY to the path of libvelk.so, place it next to the velk package, "
            "or install it on the system library path")
    raise ImportError("velk: cannot load libvelk.so (" + "; ".join(errors or ["not found"]) +
                      "); " + hint)


def loaded() -> ctypes.CDLL:
    """The loaded C library, not necessarily initialised (enough for
    VelkGetError, which needs no initialised library)."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = _load()
        return _loaded


def library() -> ctypes.CDLL:
    """The loaded C library, initialised once in multithreaded mode.

    Multithreaded mode lets services of different threads share an open file
    (each call waits its turn for the file), which is what Python threads
    need: ctypes releases the interpreter lock around every C call.
    """
    global _lib
    if _lib is not None:
        return _lib
    lib = loaded()
    with _lock:
        if _lib is None:
            rc = lib.VelkLibInit(1)
            # -187: already initialised in this process (by another user of
            # the same library); its mode stands and the services still work.
            if rc != 1 and rc != -187:
                from .errors import error_for
                raise error_for(rc)
            _lib = lib
        return _lib
