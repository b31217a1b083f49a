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
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velk {

// Every error number by name, generated from the one table.
enum ErrorNumber : int {
#define VELK_ERROR(number, name, text) kErr##name = number,
#include "base/error_table.def"
#undef VELK_ERROR
};

// A C-runtime errno value e without a number of its own is raised as this + e.
inline constexpr int kErrErrnoBase = 256;

// A raised failure. `number` is the error number (never negative). A failure
// raised for damage (RaiseCorruption) also names the source line that found
// it; any other has a null file and line 0.
class Error : public std::exception {
 public:
  explicit Error(int number, const char* file = nullptr, int line = 0) noexcept
      : number_(number), line_(line), file_(file) {}
  int number() const noexcept { return number_; }
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }
  const char* what() const noexcept override;

 private:
  int number_;
  int line_;
  const char* file_;
};

// Raises error `number`. Never returns.
[[noreturn]] void RaiseError(int number);

// Where a check is written: std::source_location, or where the standard
// library lacks it (clang 14 with libstdc++ 12, the fuzz build), the same
// from the compiler's builtins.
#if defined(__cpp_lib_source_location)
using SourcePlace = std::source_location;
#else
class SourcePlace {
 public:
  static constexpr SourcePlace current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SourcePlace(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return static_cast<unsigned>(line_); }

 private:
  constexpr SourcePlace(const char* file, int line) : file_(file), line_(line) {}
  const char* file_;
  int line_;
};
#endif

// Raises error `number` for damage found in a file or a message: a length,
// offset, count or link read from outside that cannot be right. The Error
// records the file and line of the check that found it. Every such find
// passes through this one function, the place to hold a breakpoint.
[[noreturn]] void RaiseCorruption(int number,
                                  SourcePlace where = SourcePlace::current());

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

// The first error of a run of steps that must all be tried even when one
// fails (giving back several resources, ending the work on several files):
// each step runs, a failure is kept only if it is the first, and the caller
// raises or returns the kept number at the end.
//
//   FirstError first;
//   first.Run([&] { HandOn(a); });
//   first.Run([&] { HandOn(b); });
//   first.RaiseIfFailed();
class FirstError {
 public:
  // Runs `step`; an exception it throws is classified as by
  // ErrorNumberOfCurrentException and kept if it is the first.
  template <class Step>
  void Run(Step&& step) noexcept {
    try {
      std::forward<Step>(step)();
    } catch (...) {
      Keep(ErrorNumberOfCurrentException());
    }
  }
  // Keeps `number` unless an earlier error is kept.
  void Keep(int number) noexcept {
    if (!failed_) number_ = number;
    failed_ = true;
  }
  bool failed() const noexcept { return failed_; }
  // The kept number; meaningful only when failed().
  int number() const noexcept { return number_; }
  // Raises the kept number, if any.
  void RaiseIfFailed() const {
    if (failed_) RaiseError(number_);
  }

 private:
  bool failed_ = false;
  int number_ = 0;
};

}  // namespace velk
