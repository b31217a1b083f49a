// Error numbers that only the store raises. The shared ones are in core/error.h.
#pragma once

namespace velk::store {

inline constexpr int kErrDirectoryError = 6;    // "Directory error": a reopen failed 30 times
inline constexpr int kErrDataWrite = 8;         // "Data write error": short write-back

}  // namespace velk::store
