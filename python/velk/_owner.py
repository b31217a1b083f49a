"""Who may use a service or file: the thread that created the service, in
the process that created it."""

from __future__ import annotations

import os
import threading

from .errors import Error, ThreadError


class Owned:
    """Base of Service and File: records the creating thread and process
    and refuses use from any other."""

    _what = "object"
    _lookup_error = 183  # the library's number for an unknown handle

    def __init__(self, thread: int) -> None:
        self._thread = thread
        self._pid = os.getpid()

    def _check_owner(self) -> None:
        if os.getpid() != self._pid:
            raise Error(self._lookup_error,
                        detail=f"this velk {self._what} was made in process {self._pid} before a "
                               "fork; a child process must open its own services and files")
        if threading.get_ident() != self._thread:
            raise ThreadError(self._lookup_error,
                              detail=f"this velk {self._what} belongs to thread {self._thread}, not "
                                     f"to thread {threading.get_ident()}: a service and the files "
                                     "opened on it may be used only from the thread that created "
                                     "the service; open the file again in this thread")
