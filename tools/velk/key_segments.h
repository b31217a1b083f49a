// The keys of a keyed file as `velk info` shows them: each key's number,
// name and segments, read from the key layout text (for the segments, names
// and flags) and the raw key descriptor items (for the key numbers).
#pragma once

#include <string>
#include <vector>

#include "tools/velk/cli.h"

namespace velk::tool {

struct KeySegment {
  int field = 0;        // 255: the key kept outside the data
  int offset = 1;       // 1-based
  int length = 0;
  bool descending = false;
  std::string flags;    // the flag letters other than D, as the layout text writes them
};

struct KeyDescription {
  int number = 0;
  std::string name;     // empty when the key has none
  std::vector<KeySegment> segments;
};

// Splits a key layout text into its keys. The text's keys are numbered in
// order; `keyNumbers` (from the descriptor items) renumbers them when given.
// A text that does not follow the layout text's form fails the command.
std::vector<KeyDescription> ParseKeyLayoutText(const std::string& text,
                                               const std::vector<int>& keyNumbers = {});

// The keys of the keyed file open on `handle`, whose key layout text is `text`.
std::vector<KeyDescription> DescribeKeys(const Handle& handle, const std::string& text);

}  // namespace velk::tool
