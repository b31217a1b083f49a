// Rebuilding a record's key values with the key value builder, to compare
// them with the entries the trees hold.
//
// The key tables come from the header through the same decoding an open
// uses; a descriptor that decoding refuses is reported, and the comparison is
// then left out. The shapes the verifier read itself must agree with the
// tables, so that a fault in either reading shows.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "keyed/key_definition.h"
#include "verify/verify_context.h"

namespace velk::keyed::verify {

class KeyRebuilder {
 public:
  explicit KeyRebuilder(Context& context);

  bool available() const { return tables_.has_value(); }

  // The value of key `key` for the record image `image` at `address`
  // (length byte and ks key bytes). For key 0 with duplicates the sequence
  // suffix is left as zero and *sequenceAt names its first byte, so that
  // any sequence number matches; otherwise *sequenceAt is -1.
  std::vector<uint8_t> Build(int key, const std::vector<uint8_t>& image, uint32_t address,
                             int* sequenceAt) const;

  // Whether the stored `value` (length byte and ks key bytes) is the value
  // that record `image` at `address` gives key `key`.
  bool Matches(int key, const uint8_t* value, const std::vector<uint8_t>& image,
               uint32_t address) const;

 private:
  Context& c_;
  std::optional<KeyTables> tables_;
};

}  // namespace velk::keyed::verify
