// The operating-system layer: the only code that calls the C runtime's file,
// lock and clock functions. Callers contain no #ifdef; posix.cc implements
// this interface for Linux (and other POSIX systems with open-file-description
// locks).
//
// Error convention: functions that can fail return a negative errno value
// (-ENOENT, -EACCES, ...) or, where stated, a LockOutcome. They never raise
// and never print. The store turns errno values into library error numbers
// (RaiseErrno) where the caller wants that, and can inspect them first where
// an errno value decides what happens next.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::platform {

enum class Access { kReadWrite, kReadOnly, kWriteOnly };

// Sharing requested for an open, in the manner of a Windows share mode.
// kNone refuses, and is refused by, every other open of the same file in
// this process or any other that goes through this layer. kFull refuses only
// kNone opens. Emulated with an open-file-description lock on a reserved byte
// (kShareModeByte) that no store lock range can reach.
enum class Share { kFull, kNone };

// Opens an existing path (binary, close-on-exec). Returns a descriptor, or
// -errno; a share-mode conflict gives -EBUSY.
int OpenFile(const char* path, Access access, Share share);

// Creates `path` with permission bits `mode` for read-write access and opens
// it with `share`. Fails with -EEXIST when the path exists.
int CreateFile(const char* path, unsigned mode, Share share);

// Closes a descriptor; its share-mode and byte-range locks go with it (and
// only its own: locks are owned by the open file description, not the
// process). Returns 0 or -errno.
int CloseFile(int fd);

// Positioned I/O at 64-bit offsets; the descriptor's own position is not used
// or moved. Transfers as much as it can in a loop: returns the count (short
// only at end of file for reads), or -errno when nothing could be done.
int64_t ReadAt(int fd, void* buffer, size_t length, uint64_t offset);
int64_t WriteAt(int fd, const void* buffer, size_t length, uint64_t offset);

// Length of the open file, or -errno.
int64_t FileLength(int fd);

// Sets the length of the open file (extends with zeros). 0 or -errno.
int Truncate(int fd, uint64_t length);

struct FileStatus {
  bool isRegular = false;
  bool isDirectory = false;
  bool isCharacterDevice = false;
  bool ownerCanRead = false;   // permission bits as the caller may use them
  bool ownerCanWrite = false;
  uint64_t size = 0;
  uint64_t device = 0;  // device and inode together name the file
  uint64_t inode = 0;
};

// Status of a path (following links) or of an open descriptor. 0 or -errno.
int StatPath(const char* path, FileStatus* status);
int StatDescriptor(int fd, FileStatus* status);

// Removes a file / an empty directory. 0 or -errno.
int RemoveFile(const char* path);
int RemoveDirectory(const char* path);

// ---- Byte-range locks --------------------------------------------------
//
// Locks are advisory open-file-description locks (F_OFD_SETLK): they belong
// to the descriptor's open file description, so closing one descriptor of a
// file never drops the locks held through another, and two descriptors of
// one process conflict with each other exactly as two processes do. All
// locks are exclusive.
//
// Offsets are the store's 64-bit lock offsets. Offsets below 2^62 are used
// as they are; offsets from 2^63 up (the store's 64-bit forms, whose high
// word carries the 0x80000000 lock base) map to 2^62 + (offset - 2^63) and
// must lie below 2^63 + 2^61. The two ranges never overlap each other or
// kShareModeByte.
enum class LockWait { kFailAtOnce, kWait };
enum class LockOutcome { kLocked, kBusy, kFailed };

inline constexpr uint64_t kShareModeByte = 0x7000000000000000ULL;

// Takes an exclusive lock of `length` bytes at `offset`. kBusy: another
// descriptor holds an overlapping lock (kFailAtOnce only). kFailed: any other
// failure (bad descriptor, offset out of the mapped ranges, ...).
LockOutcome LockRange(int fd, uint64_t offset, uint64_t length, LockWait wait);

// Releases a lock taken through the same descriptor. Releasing bytes that are
// not locked succeeds (the POSIX semantics); kFailed on any other failure.
LockOutcome UnlockRange(int fd, uint64_t offset, uint64_t length);

// ---- Clock and time ------------------------------------------------------

struct UtcTime {
  int year, month, day, hour, minute, second, millisecond;
};
UtcTime UtcNow();

void SleepMilliseconds(unsigned milliseconds);

enum class FileTimeKind { kLastWrite, kLastAccess, kCreation };

// Reads / sets a file time in seconds since 1970-01-01 UTC. kCreation reads
// the birth time where the file system reports it (statx) and -ENOTSUP where
// it does not; setting kCreation is always -ENOTSUP. 0 or -errno.
int GetFileTime(int fd, FileTimeKind kind, uint64_t* seconds);
int SetFileTime(int fd, FileTimeKind kind, uint64_t seconds);

}  // namespace velk::platform
