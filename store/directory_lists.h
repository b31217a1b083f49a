// The data dictionary lists that the directory load builds from the chain:
// the parsed head entry, the record layouts with their field strings,
// layoutFields, trailingFields, headerItemNine and dictionaryNote; and the
// check of the password entry.
//
// Field string (big-endian):
//   0..1   HHLL  u16  length of the whole string, these bytes included
//   2      0xB9
//   3..    the field definitions, separated by "%"
//   last   0xFF
// An empty field string is 00 04 B9 FF. A field entry (first byte m >= 4,
// byte 3 0xB9) contributes its bytes 4 .. m-1.
//
// Entries the lists take, by their name item (first byte m, then m bytes):
//   m = 3, "EXT"        password entry: checked (password_entry.h)
//   m = 4, "VAR", x     record layout: then a byte L and L name bytes (L >= 1);
//                       the field entries after it belong to it
//   m >= 4, byte 3 B9   field entry
// Key name entries are the directory's own (directory.cc); anything else is
// ignored.
//
// Thread safety: a collector belongs to one directory load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/directory_state.h"
#include "store/password_state.h"

namespace velk::store {

struct FileControl;

// "Invalid IOLIST specification": a dictionary that cannot be loaded, and a
// dictionary block asked for that the file does not have.
inline constexpr int kErrInvalidIolist = 81;

// A field string may not outgrow the scratch area of a call.
inline constexpr size_t kFieldStringLimit = 32768;

// Builds one field string.
class FieldString {
 public:
  FieldString();
  // Appends one definition ("%" before it unless it is the first).
  // Errors: 81 when the string would pass kFieldStringLimit bytes.
  void Add(const uint8_t* definition, size_t length);
  bool Empty() const { return count_ == 0; }
  // The finished string: 0xFF appended and the length stored in bytes 0..1.
  std::vector<uint8_t> Close() const;

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

// Collects the lists while the directory load walks the chain: Head for the
// record at position 0, Forward for positions 1, 2, ... in order, Backward
// for -1, -2, ... in order, then Finish.
class DictionaryCollector {
 public:
  void Head(const uint8_t* entry, size_t length);
  // Errors: 61 for a password entry whose check value does not match; 81 for
  // a layout entry without a name (or whose name runs past the entry) and
  // for a field string that outgrows its limit.
  void Forward(const FileControl& file, const uint8_t* entry, size_t length);
  // Errors: 81 for a field string that outgrows its limit.
  void Backward(const uint8_t* entry, size_t length);
  // Moves the lists into `state` and the loaded password item into
  // `password` (no password entry: no password). Without a directory
  // (`hadDirectory` false) every list stays empty.
  void Finish(bool hadDirectory, DirectoryState& state, PasswordState& password);

 private:
  void CloseLayout();

  std::optional<DictionaryHeader> header_;
  std::vector<LayoutNode> layouts_;
  std::optional<std::string> openLayout_;
  FieldString fields_;
  FieldString trailing_;
  PasswordState password_;
};

// Parses a head entry: its first ten items, each with a one-byte length
// prefix (below 128) or a two-byte one (first byte with bit 7 set: the low 15
// bits of the two bytes, big-endian). The parse stops at the first item that
// does not lie wholly inside the entry.
DictionaryHeader ParseDictionaryHeader(const uint8_t* entry, size_t length);

}  // namespace velk::store
