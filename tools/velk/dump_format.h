// The dump format: a text form of a whole file that load turns back into the
// same file. One line per item, every byte string escaped (escape.h):
//
//   velk-dump 1                  first line: the format and its version
//   kind keyed|indexed           header lines, "NAME VALUE", each once:
//   record-length N                the arguments of VelkFileCreate
//   key-length N
//   max-records N
//   block-kb N
//   options 0xN
//   separator N
//   keys TEXT                      the key layout text, escaped
//                                an empty line ends the header
//   KEY<TAB>DATA                 one line per record: a keyed file that
//   DATA                         keeps its key outside the data gives the
//                                key, a tab and the data; other files the
//                                data alone
//   \end N                       last line: the number of records above
//
// Records follow the order of key 0 (keyed) or of record numbers (indexed),
// so dumping a loaded dump gives the same text again. No record line can
// begin with "\e", which keeps the end line apart from the records.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "tools/velk/file_layout.h"
#include "tools/velk/record_reader.h"

namespace velk::tool {

void WriteDumpHeader(std::FILE* out, const FileLayout& layout);
std::string RecordLine(const Record& record, bool outsideKey);
void WriteDumpEnd(std::FILE* out, uint64_t records);

// Reads a dump line by line. Every fault fails the command with the name of
// the input and the number of the line: a malformed header, record or end
// line, a record that does not fit the header's lengths, text after the end
// line, or an input that stops before it.
class DumpReader {
 public:
  DumpReader(std::FILE* in, std::string name);
  ~DumpReader();
  DumpReader(const DumpReader&) = delete;
  DumpReader& operator=(const DumpReader&) = delete;

  const FileLayout& ReadHeader();
  // The next record, or nothing after a correct end line.
  std::optional<Record> NextRecord();
  uint64_t line() const { return line_; }

 private:
  bool ReadLine(std::string& text);
  [[noreturn]] void Malformed(const std::string& why) const;

  std::FILE* in_;
  std::string name_;
  uint64_t line_ = 0;
  uint64_t records_ = 0;
  bool ended_ = false;
  FileLayout layout_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace velk::tool
