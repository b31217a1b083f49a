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
  // so that callers decide what a refused record means. In a file whose
  // records may continue in further pieces, a record longer than the record
  // length is written in two parts: the first written and set aside with
  // VelkFlush, the second written after it. A record longer than twice the
  // record length gives -47.
  int Write(const Record& record, bool replace = false);

 private:
  int WritePart(const Record& record, const std::string& part, bool replace);

  const Handle& handle_;
  bool keyed_;
  bool outsideKey_;
  bool continued_;
  size_t recordLength_;
  uint64_t nextIndex_ = 0;
};

}  // namespace velk::tool
