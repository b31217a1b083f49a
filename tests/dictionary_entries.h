// Data dictionary entries built by hand, byte by byte from the entry
// formats, for the dictionary tests and the dictionary fuzz target: a head
// entry, a record layout, a field definition, and a sample dictionary made of
// them for a file whose key definition names two keys (positions 1 and 2).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velk::testing {

// The head entry: name item, items 1 and 2 empty, item 3 the note "!hello",
// items 4..8 empty, item 9 a field string whose length bytes are stale.
inline std::vector<uint8_t> HeadEntry() {
  std::vector<uint8_t> e = {8, '<', 'h', 'e', 'a', 'd', 'e', 'r', '>', 0, 0, 6, '!', 'h', 'e', 'l', 'l', 'o',
                            0, 0, 0, 0, 0};
  e.insert(e.end(), {6, 0x77, 0x77, 0xB9, 'Q', 'R', 0xFF});
  return e;
}

inline std::vector<uint8_t> LayoutEntry(const std::string& name) {
  std::vector<uint8_t> e = {4, 'V', 'A', 'R', 'x', uint8_t(name.size())};
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

inline std::vector<uint8_t> FieldEntry(const std::string& definition) {
  std::vector<uint8_t> e = {uint8_t(4 + definition.size()), 'F', 'D', 0xB9};
  e.insert(e.end(), definition.begin(), definition.end());
  e.push_back('~');
  return e;
}

// By position: the head, two layouts with their fields after the two key
// names, and a field before the head.
inline std::vector<std::pair<int, std::vector<uint8_t>>> SampleDictionary() {
  return {{0, HeadEntry()},          {3, LayoutEntry("CUST")}, {4, FieldEntry("NAME")},
          {5, FieldEntry("CITY")},   {6, LayoutEntry("ORD")},  {7, FieldEntry("NO")},
          {-1, FieldEntry("T")}};
}

}  // namespace velk::testing
