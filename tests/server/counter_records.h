// Numbered records for the server's fault tests: record n is "r1nnnnn"
// padded with dots to 24 bytes, its first 7 bytes the primary key, so that
// a test can write a stream of them and later find each acknowledged one.
#pragma once

#include <string>

#include "velk.h"

namespace velk::testing {

inline constexpr int kCounterRecordLength = 24;
inline constexpr int kCounterKeyLength = 7;

inline std::string RecordOf(int n) {
  std::string record = "r" + std::to_string(100000 + n);
  record.resize(kCounterRecordLength, '.');
  return record;
}

// Creates a file through a local service of its own: kind 1 keyed (with
// `keys`) or 2 indexed. Returns the creation's code.
inline int CreateLocally(const std::string& path, int kind = 1, int recordLength = kCounterRecordLength,
                         int keyLength = 0, const char* keys = "[0:1:7]") {
  int service = 0;
  if (VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr) != 1) return -1;
  const int rc = VelkFileCreate(service, path.c_str(), kind, recordLength, keyLength, 0, keys, 0, 1, 0);
  VelkDestroyService(service);
  return rc;
}

inline int WriteRecord(int handle, int n, int replace = 0) {
  const std::string record = RecordOf(n);
  DataRef data{kCounterRecordLength, const_cast<char*>(record.data())};
  return VelkWrite(handle, &data, replace);
}

// Reads record n by its key in `mode` (2: read and lock).
inline int ReadRecord(int handle, int n, int mode = 0) {
  const std::string record = RecordOf(n);
  DataRef key{kCounterKeyLength, const_cast<char*>(record.data())}, out{0, nullptr};
  return VelkKeyRead(handle, &out, &key, 0, mode);
}

}  // namespace velk::testing
