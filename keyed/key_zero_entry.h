// Finding a record's own entry in key 0 when key 0 allows duplicates.
//
// In such a file every key 0 value carries a 4-byte sequence number that the
// record itself does not hold, so a value rebuilt from the record finds no
// entry. The record's entry is the one among the entries that share the
// record's value (all bytes but the sequence number) whose pointer names the
// record.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "keyed/engine_call.h"

namespace velk::keyed {

// The key 0 value of a record with the place of its sequence number: the
// value built with sequence number 1, and the 4 key bytes (1-based key buffer
// index `suffixAt`) that hold it; suffixAt is 0 when the value has no
// sequence number (key 0 without duplicates, or an empty key).
struct KeyZeroPattern {
  std::vector<uint8_t> value;
  int suffixAt = 0;

  // Whether `other` (a key 0 buffer) is this value with any sequence number.
  bool Matches(const uint8_t* other) const;
};

// The pattern of key 0 for the record image `image`.
KeyZeroPattern KeyZeroPatternOf(EngineCall& call, std::span<const uint8_t> image);

// Searches key 0 for the entry of the record at `address` whose image is
// `image`: without duplicates the exact value the record builds; with them
// the entry of that pattern whose pointer is -address, walking the entries
// of the pattern in key order. Returns 0 with the KeyPath and the found
// fields at the entry (foundKey its whole value), or 11.
// Errors: those of the searches and steps.
int FindKeyZeroOfRecord(EngineCall& call, std::span<const uint8_t> image, uint32_t address);

}  // namespace velk::keyed
