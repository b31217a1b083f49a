// Positioned record I/O under the record-lock rules: records of indexed files
// and of fixed-record keyed files, read and written at a file offset with the
// handle's lock taken on exactly the bytes of the record (lockBase OR offset).
// Locks never wait: a record locked by another handle of the process or by
// another process is error 0 at once. Reads and writes use the file's main
// descriptor.
#pragma once

#include <cstdint>

#include "store/call_options.h"

namespace velk::store {

struct Channel;
struct FileControl;

// Reads up to `length` bytes at `offset` into `buffer` and returns the count
// (short or 0 at the end of the file; a read of 0 bytes releases the lock).
// Unless the options say "without lock": another handle's overlapping lock is
// error 0, and with kReleasePreviousLock the handle's lock moves to the range
// read. A lock at another address, or of another length (except in a
// fixed-record keyed file, whose record lock is one byte), is released first.
// Errors: 0, 15, and the C-runtime error of a failed read (the lock is then
// released).
int64_t ReadLocked(FileControl& file, Channel& channel, const CallOptions& options,
                   uint32_t offset, void* buffer, int32_t length);

// Writes `length` bytes at `offset`, locking the range for the write when the
// handle holds no lock on it and releasing the lock afterwards. Returns the
// count written. Errors: 0 (the range is locked by another handle of the
// process or by another process), 15, and the C-runtime error of a failed
// write.
int64_t WriteLocked(FileControl& file, Channel& channel, uint32_t offset, const void* buffer,
                    int32_t length);

}  // namespace velk::store
