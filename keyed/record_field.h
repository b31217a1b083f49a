// Finding one field in the data of a record, as key segments see it.
//
// A record's data is either a sequence of fields divided by a separator byte
// or, when the separator is -1, a sequence of self-describing fields, each a
// length prefix followed by the field's bytes:
//
//   prefix u      prefix bytes  field length
//   0x00..0x7F    1             u
//   0xF1          2             byte 1
//   0xF2          3             bytes 1..2, big-endian
//   0xF4          5             bytes 1..4, big-endian
//   other 0x80..  1             (u AND 7), plus 1 when (u AND 0xF0) is 0x90
//
// Record data comes from a file, so nothing here trusts it: a field that
// would run past the data ends with the data, and a prefix cut off by the end
// of the data reads as the end of the data. The functions never raise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velk::keyed {

inline constexpr int32_t kSelfDescribingFields = -1;

// The place of a field within the data: bytes [start, start + length).
// start + length never exceeds the data's size.
struct FieldExtent {
  size_t start = 0;
  size_t length = 0;
};

// The length prefix of the self-describing field at data[at]; false when the
// prefix does not lie within the data (at the end, or cut off).
struct FieldPrefix {
  size_t prefixLength = 0;
  uint64_t fieldLength = 0;  // as stated; may exceed what the data holds
};
bool ReadFieldPrefix(std::span<const uint8_t> data, size_t at, FieldPrefix& prefix);

// Field `fieldNumber` (1..254) of `data`. `separator` is -1 for
// self-describing fields, otherwise the separator byte (its low 8 bits). A
// field that the data does not reach is empty, placed at the end of the data.
FieldExtent FindField(std::span<const uint8_t> data, int fieldNumber, int32_t separator);

}  // namespace velk::keyed
