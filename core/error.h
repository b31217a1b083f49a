// Error numbers, their message texts, and the exception that carries a
// failure from where it is detected to the exported function that returns it.
//
// Every layer raises failures through RaiseError; the exported function that
// is running catches the Error and returns the bitwise complement of its
// number. This header depends on nothing else in the library so that every
// layer may use it.
#pragma once

#include <cstddef>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velk {

// Error numbers named in more than one place.
enum ErrorNumber : int {
  kErrBusy = 0,
  kErrEndOfRecord = 1,
  kErrEndOfFile = 2,
  kErrIo = 3,
  kErrIllegalPath = 10,
  kErrNotFound = 11,
  kErrNoSuchFile = 12,
  kErrAccessMode = 13,
  kErrFileState = 14,
  kErrOsCommand = 15,
  kErrDiscFull = 16,
  kErrFileType = 17,
  kErrSyntax = 20,
  kErrInvalidOption = 32,
  kErrNoMemory = 33,
  kErrRange = 41,
  kErrStringLength = 46,
  kErrInternalFormat = 49,
  kErrInvalidPassword = 53,
  kErrInvalidControlArgument = 60,
  kErrAuthorization = 61,
  kErrInvalidKeyDefinition = 80,
  kErrMustLock = 82,
  kErrNoDictionary = 84,
  kErrTransmission = 86,
  kErrNotImplemented = 98,
  kErrNotSupported = 99,
  kErrDiskIo = 104,
  kErrShortKeyBlock = 105,
  kErrBadKeyBlockHeader = 106,
  kErrWrongKeyBlockAddress = 107,
  kErrRecordLength = 108,
  kErrDeletedChain = 109,
  kErrNoEofFlag = 110,
  kErrRecordUnreadable = 111,
  kErrRecordKeySize = 112,
  kErrVariableOffset = 113,
  kErrPhysicalAddress = 114,
  kErrInvalidFieldDescriptor = 116,
  kErrInvalidSegment = 117,
  kErrInternal = 120,
  kErrBadMessage = 180,
  kErrInvalidService = 182,
  kErrInvalidHandle = 183,
  kErrNotActive = 184,
  kErrShutDown = 185,
  kErrAlreadyActive = 186,
  kErrThreadInit = 187,
  kErrCleanup = 188,
  kErrFileMutexCreate = 189,
  kErrMutexDestroy = 190,
  kErrFileMutexLock = 191,
  kErrFileMutexUnlock = 192,
  kErrResourceLock = 193,
  kErrResourceUnlock = 194,
  kErrInvalidParameter = 195,
  kErrServerUnreachable = 196,
  kErrErrnoBase = 256,
};

// A raised failure. `number` is the error number (never negative).
class Error : public std::exception {
 public:
  explicit Error(int number) noexcept : number_(number) {}
  int number() const noexcept { return number_; }
  const char* what() const noexcept override;

 private:
  int number_;
};

// Raises error `number`. Never returns.
[[noreturn]] void RaiseError(int number);

// Maps a C-runtime errno value and raises it: ENOENT raises 12; EAGAIN,
// EACCES, EBUSY and EDEADLK raise 0 (busy); anything else raises 256 + errno.
[[noreturn]] void RaiseErrno(int errnoValue);

// The error number RaiseErrno would raise for `errnoValue`.
int ErrorNumberOfErrno(int errnoValue);

// The message text of an error number; "Unknown Error" for numbers without one.
std::string_view ErrorText(int number);

// The return code of an exported function that fails with `number`.
constexpr int ReturnCodeOf(int number) { return ~number; }

// The error number of the exception being handled; call only inside a catch
// block. An Error gives its own number, std::bad_alloc gives 33 (the counted
// allocator has already made its one retry, and a standard container cannot
// retry), anything else gives 120: a failure the library did not foresee.
int ErrorNumberOfCurrentException() noexcept;

// Undo-on-failure guard for a step that changes shared state in several
// moves: the action runs only when the scope is left by an exception, so a
// raise passing through the step puts things back before it goes on
// outwards. Guards run innermost first, as the stack unwinds. The action must
// not raise; if it does anyway, its exception is swallowed so that the error
// being raised (the first one) is the one the call returns.
//
//   OnFailure undo([&] { file.header = savedHeader; });
//   ... work that may raise ...
//   undo.Dismiss();   // optional: keep the work even if a later step fails
//
// A step that must catch a failure, tidy up and raise it again needs no
// guard: `try { ... } catch (...) { tidy(); throw; }` keeps the number.
template <class Action>
class OnFailure {
 public:
  explicit OnFailure(Action action) noexcept(std::is_nothrow_move_constructible_v<Action>)
      : action_(std::move(action)), exceptionsAtEntry_(std::uncaught_exceptions()) {}
  OnFailure(const OnFailure&) = delete;
  OnFailure& operator=(const OnFailure&) = delete;
  ~OnFailure() {
    if (armed_ && std::uncaught_exceptions() > exceptionsAtEntry_) {
      try {
        action_();
      } catch (...) {
      }
    }
  }
  void Dismiss() noexcept { armed_ = false; }

 private:
  Action action_;
  int exceptionsAtEntry_;
  bool armed_ = true;
};

}  // namespace velk
