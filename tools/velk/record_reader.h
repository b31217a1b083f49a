// Reading the records of an open file one after another, each copied out of
// the library's memory (which the next call on the service may reuse) so
// that it can be written to another file of the same service.
#pragma once

#include <optional>
#include <string>

#include "tools/velk/cli.h"
#include "velk.h"

namespace velk::tool {

struct Record {
  std::string key;   // the primary key, when the file keeps it outside the data
  std::string data;  // the record data
};

// Moving through a keyed file in the order of one key, or through an indexed
// file by record number. Each call returns a record, or nothing at the end;
// any other failure of the library fails the command.
class RecordReader {
 public:
  // `keyNumber` is ignored for an indexed file.
  RecordReader(const Handle& handle, int keyNumber);

  // Ascending: the first record (or the first whose key is `key` or above),
  // then Next.
  std::optional<Record> First();
  std::optional<Record> From(const std::string& key);
  std::optional<Record> Next();

  // Descending (keyed files that hold record data): the last record (or the
  // last whose key is `key` or below), then Previous.
  std::optional<Record> Last();
  std::optional<Record> UpTo(const std::string& key);
  std::optional<Record> Previous();

 private:
  // The record just read, with its primary key, copied out.
  Record Copy(const DataRef& record) const;
  std::optional<Record> AtOrdinal(int ordinal);

  const Handle& handle_;
  int keyNumber_;
  bool keyed_;
  bool outsideKey_;
  uint64_t nextIndex_ = 0;  // indexed files: the next record number
  int ordinal_ = 0;         // descending walks: the place of the record last returned
};

// The primary key of the record the handle is on, as the library returns it.
std::string CurrentPrimaryKey(const Handle& handle);

// The record just read into `record` on `handle`, copied out, with its
// primary key when the file keeps it outside the data (`outsideKey`).
Record CopyRecord(const Handle& handle, const DataRef& record, bool outsideKey);

}  // namespace velk::tool
