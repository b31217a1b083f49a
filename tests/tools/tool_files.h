// Files for the tool's tests, made and read back through the C API in the
// test process: a local service, and the records of a file as a model.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "velk.h"

namespace velk::testing {

// The library and one local service for the whole test (each test runs in a
// process of its own).
inline int TestService() {
  static int service = [] {
    int made = 0;
    VelkLibInit(0);
    VelkCreateService(&made, nullptr, 0, 0, nullptr, nullptr, nullptr);
    return made;
  }();
  return service;
}

struct FileSpec {
  const char* name;
  int kind;  // 1 keyed, 2 indexed
  unsigned recordLength, keyLength;
  const char* keys;
  unsigned options;
};

// A record as written: its outside key (empty when the key lies in the data)
// and its data.
struct ModelRecord {
  std::string key, data;
};

inline void CreateWith(const std::string& path, const FileSpec& spec, const std::vector<ModelRecord>& records) {
  ASSERT_EQ(VelkFileCreate(TestService(), path.c_str(), spec.kind, spec.recordLength, spec.keyLength, 0,
                           spec.keys, spec.options, 0, 0x8A),
            1);
  int handle = 0;
  ASSERT_GE(VelkOpen(TestService(), &handle, path.c_str(), 0, nullptr, nullptr, 0), 0);
  for (size_t i = 0; i < records.size(); ++i) {
    // A record longer than the record length (files with continued
    // records) is given in two parts: the first written and set aside.
    const std::string& bytes = records[i].data;
    const size_t part = spec.recordLength > 0 ? spec.recordLength : bytes.size() + 1;
    for (size_t at = 0; at == 0 || at < bytes.size(); at += part) {
      const std::string piece = bytes.substr(at, part);
      DataRef data = {int32_t(piece.size()), const_cast<char*>(piece.data())};
      DataRef key = {int32_t(records[i].key.size()), const_cast<char*>(records[i].key.data())};
      const int replace = at > 0;
      const int code = spec.kind == 2 ? VelkIndexWrite(handle, &data, i, 1)
                       : spec.keyLength > 0 ? VelkKeyWrite(handle, &data, &key, replace)
                                            : VelkWrite(handle, &data, replace);
      ASSERT_EQ(code, 1) << "record " << i;
      if (at + part < bytes.size()) {
        ASSERT_EQ(VelkFlush(handle), 1) << "record " << i;
      }
    }
  }
  ASSERT_EQ(VelkClose(handle), 1);
}

inline int RecordCount(const std::string& path) {
  int handle = 0, count = -1;
  if (VelkOpen(TestService(), &handle, path.c_str(), 0, nullptr, nullptr, 4) < 0) return -1;
  VelkGetFileInfo(handle, 2, &count);
  VelkClose(handle);
  return count;
}

// Whether `path` holds every record of `records`: keyed files by their
// primary key (the first `keyBytes` of the data when the key lies in the
// data), indexed files by record number. A fixed-length read may come back
// padded with zeros to the record length.
inline void ExpectRecords(const std::string& path, const FileSpec& spec, const std::vector<ModelRecord>& records,
                          size_t keyBytes) {
  int handle = 0;
  ASSERT_GE(VelkOpen(TestService(), &handle, path.c_str(), 0, nullptr, nullptr, 4), 0);
  for (size_t i = 0; i < records.size(); ++i) {
    DataRef got = {0, nullptr};
    const std::string key = spec.keyLength > 0 ? records[i].key : records[i].data.substr(0, keyBytes);
    DataRef keyRef = {int32_t(key.size()), const_cast<char*>(key.data())};
    const int code = spec.kind == 2 ? VelkIndexRead(handle, &got, i, 0) : VelkKeyRead(handle, &got, &keyRef, 0, 0);
    ASSERT_EQ(code, 1) << "record " << i;
    std::string bytes(static_cast<const char*>(got.data), size_t(got.length));
    ASSERT_GE(bytes.size(), records[i].data.size());
    EXPECT_EQ(bytes.substr(0, records[i].data.size()), records[i].data) << "record " << i;
    EXPECT_EQ(bytes.find_first_not_of('\0', records[i].data.size()), std::string::npos) << "record " << i;
  }
  int count = 0;
  VelkGetFileInfo(handle, 2, &count);
  EXPECT_EQ(size_t(count), records.size());
  VelkClose(handle);
}

// Every byte value, so that a record carries what text would mangle.
inline std::string AllBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += char(b);
  return bytes;
}

}  // namespace velk::testing
