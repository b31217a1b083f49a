/*
 * Turns error numbers into exceptions and texts, and exceptions back into numbers. The raise
 * functions throw Error, which a catch block classifies through ErrorNumberOfCurrentException.
 * ErrorText searches the table generated from error_table.def in order, so the first entry with a
 * number wins.
 */
#include "base/error.h"

#include <cerrno>
#include <new>

namespace velk {
namespace {

struct MessageEntry {
  int number;
  std::string_view text;
};

constexpr MessageEntry kMessages[] = {
#define VELK_ERROR(number, name, text) {number, text},
#include "base/error_table.def"
#undef VELK_ERROR
};

constexpr std::string_view kUnknown = "Unknown Error";

}  // namespace

// Every text of the table, and the unknown one, ends in a zero byte.
const char* Error::what() const noexcept { return ErrorText(number_).data(); }

std::string_view ErrorText(int number) {
  for (const MessageEntry& entry : kMessages) {
    if (entry.number == number) return entry.text.empty() ? kUnknown : entry.text;
  }
  return kUnknown;
}

void RaiseError(int number) { throw Error(number); }

void RaiseCorruption(int number, SourcePlace where) {
  throw Error(number, where.file_name(), static_cast<int>(where.line()));
}

int ErrorNumberOfErrno(int errnoValue) {
  switch (errnoValue) {
    case ENOENT:
      return kErrNoSuchFile;
    case EAGAIN:
    case EACCES:
    case EBUSY:
    case EDEADLK:
      return kErrBusy;
    default:
      // On Linux, for example, EIO is 5 and becomes 261.
      return kErrErrnoBase + errnoValue;
  }
}

void RaiseErrno(int errnoValue) { RaiseError(ErrorNumberOfErrno(errnoValue)); }

int ErrorNumberOfCurrentException() noexcept {
  try {
    // Rethrowing lets the handlers below see the exception's type; with none being handled it
    // would end the program.
    throw;
  } catch (const Error& error) {
    return error.number();
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  } catch (...) {
    return kErrInternal;
  }
}

}  // namespace velk
