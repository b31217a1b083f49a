// The in-memory lists that the directory load builds for a keyed file and
// that the directory operations keep current (FileControl::directory).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::store {

// The name of one key, from its key name entry.
struct KeyNameNode {
  int32_t key = 0;
  std::string name;  // 1..127 bytes
};

// One record layout of the data dictionary: the name of its layout entry and
// the field string of the field entries that follow it.
struct LayoutNode {
  std::string name;
  std::vector<uint8_t> fields;  // a field string (directory_lists.h)
};

// The directory's head entry, parsed: a copy of its bytes and, for each of
// its first ten items (item 0 is the name item "<header>"), where the item's
// data lie in the copy (past the length prefix). Missing items are (0, 0).
struct DictionaryHeader {
  struct Item {
    uint16_t offset = 0;
    uint16_t length = 0;
  };
  std::vector<uint8_t> bytes;
  std::array<Item, 10> items{};
};

struct DirectoryState {
  // Ascending key number, at most one node per key.
  std::vector<KeyNameNode> keyNames;
  // The data dictionary, as loaded. All empty for a file without directory.
  std::optional<DictionaryHeader> dictionaryHeader;
  std::vector<LayoutNode> layouts;                      // in chain order
  std::optional<std::vector<uint8_t>> layoutFields;     // field string
  std::optional<std::vector<uint8_t>> trailingFields;   // field string
  // Item 9 of the head entry with its first two bytes replaced by its length
  // (big-endian); absent when the item is missing or empty.
  std::optional<std::vector<uint8_t>> headerItemNine;
  // Item 3 of the head entry after its leading "!", up to its first zero byte.
  std::optional<std::string> dictionaryNote;
};

}  // namespace velk::store
