// Writing records into a keyed or indexed file the way load, copy and
// rebuild need: insert-only by primary key, or at the next record number.
#pragma once

#include <string>

#include "tools/velk/cli.h"
#include "tools/velk/record_reader.h"

namespace velk::tool {

class RecordWriter {
 public:
  explicit RecordWriter(const Handle& handle);
  // Writes `record`; returns the library's code (1, or negative on failure)
  // so that callers decide what a refused record means.
  int Write(const Record& record, bool replace = false);

 private:
  const Handle& handle_;
  bool keyed_;
  bool outsideKey_;
  uint64_t nextIndex_ = 0;
};

}  // namespace velk::tool
