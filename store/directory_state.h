// The in-memory lists that the directory load builds for a keyed file and
// that the directory operations keep current (FileControl::directory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk::store {

// The name of one key, from its key name entry.
struct KeyNameNode {
  int32_t key = 0;
  std::string name;  // 1..127 bytes
};

struct DirectoryState {
  // Ascending key number, at most one node per key.
  std::vector<KeyNameNode> keyNames;
};

}  // namespace velk::store
