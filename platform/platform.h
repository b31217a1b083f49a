// The operating-system layer: the only code that calls the C runtime's file,
// lock, clock, memory-map and socket functions. Callers contain no #ifdef.
//
// The layer is one interface object, Platform. The library reaches it only
// through the free functions below, each of which forwards to the current
// platform: the production one (Posix(), the posix*.cc files, for Linux and
// other POSIX systems with open-file-description locks) unless a test has
// installed another with SetCurrentForTesting (for instance one that fails
// chosen calls). Each Platform method has the contract of the free function
// of the same name.
//
// Error convention: functions that can fail return a negative errno value
// (-ENOENT, -EACCES, ...) or, where stated, a LockOutcome. They never raise
// and never print. The store turns errno values into library error numbers
// (RaiseErrno) where the caller wants that, and can inspect them first where
// an errno value decides what happens next.
//
// Thread safety: every function may be called from any thread at any time.
// The layer keeps no state of its own; a descriptor is the caller's to
// serialise (two threads may use one descriptor for positioned I/O at once,
// but closing it while another thread uses it is the caller's fault).
//
// Descriptors are never inherited by programs the process executes
// (close-on-exec). A child made by fork() shares the parent's open file
// descriptions: while it keeps an inherited descriptor it also shares that
// descriptor's share mode and byte-range locks. A child that needs locks of
// its own opens the file again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::platform {

enum class Access { kReadWrite, kReadOnly, kWriteOnly };

// Sharing requested for an open, in the manner of a Windows share mode.
// kNone refuses, and is refused by, every other open of the same file (the
// same device and inode, whatever path reaches it) that goes through this
// layer: in this process (a second descriptor) or in any other. kFull refuses
// only kNone opens.
//
// Emulated with flock(): a kFull open holds a shared flock lock, a kNone open
// an exclusive one, both taken without waiting right after the open. flock
// locks belong to the open file description (like the byte-range locks
// below), work with every access mode (a byte-range write lock would need a
// writable descriptor) and, on local Linux file systems, never interact with
// the byte-range locks, so the whole byte-range space stays the store's.
// Caveats: the emulation is advisory, so programs that open the file without
// this layer are not refused; on NFS the kernel implements flock() with a
// whole-file byte-range lock, where a kNone open would conflict with every
// byte-range lock of other descriptors.
enum class Share { kFull, kNone };

// Opens an existing path (binary, close-on-exec, never becoming the process's
// controlling terminal) with `access` and `share`. Returns a descriptor (0 or
// more), or -errno: -ENOENT, -EACCES, -EISDIR (a directory cannot be opened
// for writing), ...; a share-mode conflict gives -EBUSY, with nothing left
// open.
int OpenFile(const char* path, Access access, Share share);

// Creates `path` with permission bits `mode` (as modified by the process's
// umask; the library's default is 0600) for read-write access and opens it
// with `share`. Fails with -EEXIST when the path exists (a dangling symbolic
// link counts as existing). A share-mode conflict, possible only when another
// process opened the new file with kNone between the creation and the share
// lock, gives -EBUSY and leaves the created file in place: it is not this
// call's to remove once another open holds it.
int CreateFile(const char* path, unsigned mode, Share share);

// Closes a descriptor; its share-mode and byte-range locks go with it (and
// only its own: locks are owned by the open file description, not the
// process). The descriptor is released even when an error is returned.
// Returns 0 or -errno (-EBADF; -EIO when data written earlier could not be
// stored).
int CloseFile(int fd);

// Positioned I/O at 64-bit offsets; the descriptor's own position is not used
// or moved. Both loop over short transfers and interruptions.
// ReadAt returns the number of bytes read, fewer than `length` only at end of
// file (0 at or beyond it). WriteAt returns `length` (a file grows as needed;
// a gap before `offset` reads as zeros). Either gives -errno as soon as a
// transfer fails, even when part of the data had already been moved (the
// buffer or file then holds that part): -EBADF, -EIO, -ENOSPC, -EFBIG,
// -EINVAL for offset + length beyond 2^63 - 1, ...
int64_t ReadAt(int fd, void* buffer, size_t length, uint64_t offset);
int64_t WriteAt(int fd, const void* buffer, size_t length, uint64_t offset);

// Length of the open file, or -errno.
int64_t FileLength(int fd);

// Sets the length of the open file (extends with zeros, which need not take
// disk space). 0 or -errno (-EINVAL for a read-only descriptor or a length
// beyond 2^63 - 1, -EFBIG, ...).
int Truncate(int fd, uint64_t length);

struct FileStatus {
  bool isRegular = false;
  bool isDirectory = false;
  bool isCharacterDevice = false;
  // Whether the calling process may read / write the file, judged with its
  // effective user and groups. StatPath asks the kernel (faccessat with
  // AT_EACCESS: access control lists and read-only mounts count);
  // StatDescriptor has only the inode and judges by its permission bits
  // (owner, group or other class; the superuser may do both).
  bool ownerCanRead = false;
  bool ownerCanWrite = false;
  uint64_t size = 0;
  uint64_t device = 0;  // device and inode together name the file
  uint64_t inode = 0;
};

// Status of a path (following links) or of an open descriptor. 0 or -errno
// (-ENOENT, -ENOTDIR, -EACCES for a directory on the way that cannot be
// searched, -ENAMETOOLONG, -EBADF, ...); `status` is filled only on success.
int StatPath(const char* path, FileStatus* status);
int StatDescriptor(int fd, FileStatus* status);

// Removes a file (not a directory: -EISDIR) / an empty directory (-ENOTEMPTY
// otherwise, -ENOTDIR for a file). 0 or -errno. Unlike Windows, a file that is
// still open can be removed; its open descriptors keep working.
int RemoveFile(const char* path);
int RemoveDirectory(const char* path);

// ---- Byte-range locks --------------------------------------------------
//
// Locks are advisory open-file-description locks (F_OFD_SETLK): they belong
// to the descriptor's open file description, so closing one descriptor of a
// file never drops the locks held through another, and two descriptors of
// one process (two opens) conflict with each other exactly as two processes
// do. Classic fcntl locks (F_SETLK) are not used because they belong to the
// process: they vanish when any descriptor of the file in the process is
// closed, and never conflict between two descriptors of one process.
//
// Locks are exclusive (F_WRLCK) on a descriptor open for writing. On a
// read-only descriptor, which cannot hold a write lock, they are read locks
// (F_RDLCK): these still conflict with every write lock of another
// descriptor, but two read-only descriptors can hold the same range at once.
// That is safe for the store's purpose: neither of them can change the file.
//
// Differences from Windows byte-range locks that callers must allow for:
// - Locks are advisory: reading and writing are never blocked by a lock, even
//   of the same bytes.
// - Locks through one descriptor never conflict with each other: locking a
//   range already held through the same descriptor succeeds (the ranges
//   merge), and one UnlockRange releases it however often it was locked.
//   Handles that share one descriptor must check each other themselves.
// - Unlocking part of a locked range keeps the rest locked.
// - A waiting lock has no deadlock detection: waiting, through one
//   descriptor, for a range that the same thread holds through another
//   descriptor waits for ever.
//
// Offsets are the store's 64-bit lock offsets. Offsets below 2^62 are used
// as they are; offsets from 2^63 up (the store's 64-bit forms, whose high
// word carries the 0x80000000 lock base) map to 2^62 + (offset - 2^63) and
// must lie below 2^63 + 2^61. A range [offset, offset + length) must lie
// wholly inside one of the two ranges, so the mapped ranges never overlap
// and always fit a positive off_t.
enum class LockWait { kFailAtOnce, kWait };
enum class LockOutcome { kLocked, kBusy, kFailed };

// Takes a lock of `length` bytes at `offset`. kWait waits until no other
// descriptor holds an overlapping lock (an interrupting signal does not end
// the wait). kBusy: another descriptor holds an overlapping lock (kFailAtOnce
// only). kFailed: any other failure: a bad descriptor, a zero length (the
// system call would read it as "to the end of every offset"), a range outside
// the mapped ranges, no lock memory left.
LockOutcome LockRange(int fd, uint64_t offset, uint64_t length, LockWait wait);

// Releases a lock taken through the same descriptor. Releasing bytes that are
// not locked succeeds (the POSIX semantics); kFailed on any other failure (as
// for LockRange). Never kBusy.
LockOutcome UnlockRange(int fd, uint64_t offset, uint64_t length);

// ---- Clock and time ------------------------------------------------------

// The current time in UTC: year (four digits), month 1..12, day 1..31, hour
// 0..23, minute 0..59, second 0..60 (60 only in a leap second, where the
// system shows one), millisecond 0..999.
struct UtcTime {
  int year, month, day, hour, minute, second, millisecond;
};
UtcTime UtcNow();

// The current time in whole seconds since 1970-01-01 00:00:00 UTC.
uint64_t SecondsSinceEpoch();

// Sleeps at least `milliseconds` (signals do not shorten the sleep).
void SleepMilliseconds(unsigned milliseconds);

enum class FileTimeKind { kLastWrite, kLastAccess, kCreation };

// Reads / sets a file time in whole seconds since 1970-01-01 UTC, of an open
// descriptor (any access mode) or of a path (following links; no open, so no
// share mode is involved and a file without read permission qualifies).
// Setting stores the time with a zero fraction and leaves the other times
// alone; it needs the caller to own the file (-EPERM otherwise). kCreation
// reads the birth time where the file system reports it (statx) and -ENOTSUP
// where it does not; setting kCreation is always -ENOTSUP. A time before 1970
// reads as -EOVERFLOW; a time above 2^63 - 1 cannot be set (-EINVAL).
// 0 or -errno (-ENOENT for a path that does not exist, -EBADF, ...).
int GetFileTime(int fd, FileTimeKind kind, uint64_t* seconds);
int SetFileTime(int fd, FileTimeKind kind, uint64_t seconds);
int GetPathTime(const char* path, FileTimeKind kind, uint64_t* seconds);
int SetPathTime(const char* path, FileTimeKind kind, uint64_t seconds);

// ---- Durability, space and memory maps ------------------------------------

// Makes the data written through `fd` (and the file length) durable, as
// fdatasync does: 0 or -errno (-EIO when it could not be stored, -EBADF,
// -EINVAL for a descriptor that cannot be synchronised).
int Sync(int fd);

// Reserves disk space for [offset, offset + length) of the file, extending it
// with zeros where it is shorter, so that later writes there cannot fail for
// want of space. 0 or -errno (-ENOSPC, -EFBIG, -EBADF, -EOPNOTSUPP on a file
// system without reservation; -EINVAL for a zero length or a range beyond
// 2^63 - 1).
int Allocate(int fd, uint64_t offset, uint64_t length);

// Maps `length` bytes of the file from `offset` (a multiple of the page size)
// for reading (`writable` false) or for reading and writing through the file
// (shared). On success stores the address in `*address` and returns 0;
// -errno otherwise (-EINVAL for a zero length or an unaligned offset,
// -ENOMEM, -EACCES for a write map of a read-only descriptor). Bytes of the
// map beyond the end of the file must not be touched.
int Map(int fd, uint64_t offset, size_t length, bool writable, void** address);

// Resizes a map made by Map; the map may move (`*address` is updated). 0 or
// -errno; on failure the old map stays as it was.
int Remap(void** address, size_t oldLength, size_t newLength);

// Removes a map made by Map or Remap. 0 or -errno.
int Unmap(void* address, size_t length);

// ---- Sockets ------------------------------------------------------------------

// Opens a non-blocking, close-on-exec TCP socket connected to host:port
// (numeric service; the host is a name or an address literal) with Nagle's
// delay off. Each address of the host is tried in turn; a connect that stalls
// longer than `waitMilliseconds` ends the search. The socket, or -errno
// (-EHOSTUNREACH when the name cannot be resolved or no address accepts,
// -ETIMEDOUT on a stall).
int ConnectTcp(const char* host, uint16_t port, int waitMilliseconds);

enum class SocketWait { kReadable, kWritable };

// Waits until `socket` is ready for `wait`, at most `waitMilliseconds`
// (signals do not shorten the wait). True when ready, or failed or hung up
// (which the next transfer then reports); false on a time-out or an error of
// the wait.
bool WaitSocket(int socket, SocketWait wait, int waitMilliseconds);

// One transfer on a non-blocking socket: the bytes moved (more than 0), 0 at
// the end of the stream (Receive only), or -errno: -EAGAIN when it would
// block, -EINTR when interrupted before anything moved, -ECONNRESET, ...
// Send never raises SIGPIPE.
int64_t Receive(int socket, void* buffer, size_t length);
int64_t Send(int socket, const void* buffer, size_t length);

// Makes the next close of `socket` abortive (linger 0: the peer sees a reset
// at once instead of a lingering half-close). 0 or -errno.
int SetAbortiveClose(int socket);

// Closes a socket. 0 or -errno; the socket is released either way.
int CloseSocket(int socket);

// While it lives, a SIGPIPE that this thread's writes to a socket raise (a
// library writing through the socket without MSG_NOSIGNAL, such as the TLS
// library) is discarded instead of ending the process; a SIGPIPE pending
// before it began is left pending. Scopes nest on one thread.
class PipeSignalGuard {
 public:
  PipeSignalGuard();
  ~PipeSignalGuard();
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

  // Room for the platform's saved signal state.
  struct State {
    alignas(8) unsigned char bytes[272];
  };

 private:
  State state_;
};

// ---- The interface object --------------------------------------------------------

class Platform {
 public:
  virtual ~Platform() = default;

  virtual int OpenFile(const char* path, Access access, Share share) = 0;
  virtual int CreateFile(const char* path, unsigned mode, Share share) = 0;
  virtual int CloseFile(int fd) = 0;
  virtual int64_t ReadAt(int fd, void* buffer, size_t length, uint64_t offset) = 0;
  virtual int64_t WriteAt(int fd, const void* buffer, size_t length, uint64_t offset) = 0;
  virtual int64_t FileLength(int fd) = 0;
  virtual int Truncate(int fd, uint64_t length) = 0;
  virtual int Sync(int fd) = 0;
  virtual int Allocate(int fd, uint64_t offset, uint64_t length) = 0;
  virtual int StatPath(const char* path, FileStatus* status) = 0;
  virtual int StatDescriptor(int fd, FileStatus* status) = 0;
  virtual int RemoveFile(const char* path) = 0;
  virtual int RemoveDirectory(const char* path) = 0;

  virtual int Map(int fd, uint64_t offset, size_t length, bool writable, void** address) = 0;
  virtual int Remap(void** address, size_t oldLength, size_t newLength) = 0;
  virtual int Unmap(void* address, size_t length) = 0;

  virtual LockOutcome LockRange(int fd, uint64_t offset, uint64_t length, LockWait wait) = 0;
  virtual LockOutcome UnlockRange(int fd, uint64_t offset, uint64_t length) = 0;

  virtual UtcTime UtcNow() = 0;
  virtual uint64_t SecondsSinceEpoch() = 0;
  virtual void SleepMilliseconds(unsigned milliseconds) = 0;
  virtual int GetFileTime(int fd, FileTimeKind kind, uint64_t* seconds) = 0;
  virtual int SetFileTime(int fd, FileTimeKind kind, uint64_t seconds) = 0;
  virtual int GetPathTime(const char* path, FileTimeKind kind, uint64_t* seconds) = 0;
  virtual int SetPathTime(const char* path, FileTimeKind kind, uint64_t seconds) = 0;

  virtual int ConnectTcp(const char* host, uint16_t port, int waitMilliseconds) = 0;
  virtual bool WaitSocket(int socket, SocketWait wait, int waitMilliseconds) = 0;
  virtual int64_t Receive(int socket, void* buffer, size_t length) = 0;
  virtual int64_t Send(int socket, const void* buffer, size_t length) = 0;
  virtual int SetAbortiveClose(int socket) = 0;
  virtual int CloseSocket(int socket) = 0;
  virtual void BlockPipeSignal(PipeSignalGuard::State& saved) = 0;
  virtual void RestorePipeSignal(const PipeSignalGuard::State& saved) = 0;
};

// The production implementation for this system. Lives for the whole
// process.
Platform& Posix();

// The platform that the free functions above use: Posix() unless a test has
// installed another.
Platform& Current();

// Internal, for a file server (never exported): from now on every path
// function (OpenFile, CreateFile, StatPath, RemoveFile, RemoveDirectory,
// GetPathTime, SetPathTime) takes its path relative to the directory
// `rootFd` and never reaches outside it: an absolute path, a `..` above the
// root, a symbolic link (with `followSymlinks`: a link that leads out of the
// root) or a /proc magic link gives -EINVAL, and nothing is opened, made or
// removed. The check and the use are one step (the path is resolved once to
// a descriptor, which the operation then uses), so swapping a link in between
// gains nothing; every later reopen by path is confined too. Call once, before
// the library is initialised, with no other thread in the library. 0, or
// -EINVAL when `rootFd` is not a directory.
int ConfinePaths(int rootFd, bool followSymlinks);

// Internal, for tests (never exported): makes `platform` the current one for
// every thread (null: the production one again) and returns the one it
// replaces (null for the production one). `platform` must outlive its use;
// install it while no other thread is in the library.
Platform* SetCurrentForTesting(Platform* platform);

}  // namespace velk::platform
