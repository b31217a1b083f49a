/*
 * Finds a field by walking over the fields before it from the start of the data, by length
 * prefixes or by separator bytes as the separator value selects. Both walks stop at the end of the
 * data, so a short record gives an empty field, not a failure.
 */
#include "keyed/record_field.h"

#include <algorithm>

namespace velk::keyed {

bool ReadFieldPrefix(std::span<const uint8_t> data, size_t at, FieldPrefix& prefix) {
  if (at >= data.size()) return false;
  const uint8_t u = data[at];
  size_t extra = 0;  // bytes of stated length after the prefix byte
  switch (u) {
    case 0xF1: extra = 1; break;
    case 0xF2: extra = 2; break;
    case 0xF4: extra = 4; break;
    default:
      prefix.prefixLength = 1;
      if (u < 0x80) {
        prefix.fieldLength = u;
      } else {
        // 0x93 gives 3 + 1 = 4 bytes, 0xA3 gives 3, and 0x88 gives 0 because only the low three
        // bits count.
        prefix.fieldLength = (u & 7u) + ((u & 0xF0u) == 0x90u ? 1u : 0u);
      }
      return true;
  }
  // The test above ensures at < size, so this subtraction cannot wrap. With 3 bytes from the
  // prefix on, 0xF2 fits and 0xF4 does not.
  if (data.size() - at - 1 < extra) return false;
  uint64_t length = 0;
  for (size_t i = 1; i <= extra; ++i) length = (length << 8) | data[at + i];
  prefix.prefixLength = 1 + extra;
  prefix.fieldLength = length;
  return true;
}

namespace {

FieldExtent FindSelfDescribing(std::span<const uint8_t> data, int fieldNumber) {
  const FieldExtent absent{data.size(), 0};
  size_t at = 0;
  FieldPrefix prefix;
  for (int f = 1; f < fieldNumber; ++f) {
    if (!ReadFieldPrefix(data, at, prefix)) return absent;
    const size_t left = data.size() - at - prefix.prefixLength;
    // Clamping to what is left keeps at within the data even for a stated length of 0xFFFFFFFF;
    // the next prefix read then fails and the field is absent.
    at += prefix.prefixLength + static_cast<size_t>(std::min<uint64_t>(prefix.fieldLength, left));
  }
  if (!ReadFieldPrefix(data, at, prefix)) return absent;
  const size_t start = at + prefix.prefixLength;
  const size_t left = data.size() - start;
  return {start, static_cast<size_t>(std::min<uint64_t>(prefix.fieldLength, left))};
}

// The increment also runs after the last counted separator, so at ends one past it: in 41 2C 42
// with separator 2C, field 2 starts at 2 with length 1.
FieldExtent FindSeparated(std::span<const uint8_t> data, int fieldNumber, uint8_t separator) {
  size_t at = 0;
  for (int passed = 0; passed < fieldNumber - 1; ++at) {
    if (at >= data.size()) return {data.size(), 0};
    if (data[at] == separator) ++passed;
  }
  const auto end = std::find(data.begin() + at, data.end(), separator);
  return {at, static_cast<size_t>(end - (data.begin() + at))};
}

}  // namespace

FieldExtent FindField(std::span<const uint8_t> data, int fieldNumber, int32_t separator) {
  if (separator == kSelfDescribingFields) return FindSelfDescribing(data, fieldNumber);
  return FindSeparated(data, fieldNumber, static_cast<uint8_t>(separator));
}

}  // namespace velk::keyed
