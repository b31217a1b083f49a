// The parameters that make a file: what VelkFileCreate needs to build a file
// of the same kind, geometry and keys as an open one. Dumps carry them in
// their header, `create --like`, `copy` and `rebuild` take them from the
// source file.
#pragma once

#include <string>

#include "tools/velk/cli.h"

namespace velk::tool {

struct FileLayout {
  int kind = 1;               // 1 keyed, 2 indexed (the VelkFileCreate kinds)
  unsigned recordLength = 0;  // largest data length
  unsigned keyLength = 0;     // key kept outside the data (keyed files)
  unsigned maxRecords = 0;    // record limit, 0 for none
  unsigned blockKB = 0;       // keyed files: block size in KB, 0 lets the library choose
  unsigned options = 0;       // VelkFileCreate option bits
  unsigned separator = 0x8A;  // field separator byte (without options 0x40 and 0x80)
  std::string keys;           // key definition text (the file's key layout text)
};

// The layout of the file open on `handle`.
FileLayout ReadLayout(const Handle& handle);

// The key layout text of a keyed file.
std::string KeyLayoutText(const Handle& handle);

// Creates the file at `path` with `layout`; a failure fails the command.
void CreateFile(const Session& session, const std::string& path, const FileLayout& layout);

}  // namespace velk::tool
