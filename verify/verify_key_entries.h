// What the leaf entries of the key trees say about the records: each names a
// live record, at most once per key; alternate keys carry their record's
// address as suffix; unique keys do not repeat a value; and each value is the
// key that the record itself gives.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "verify/verify_context.h"
#include "verify/verify_key_rebuild.h"
#include "verify/verify_key_trees.h"
#include "verify/verify_records.h"

namespace velk::keyed::verify {

class KeyEntryChecker : public LeafVisitor {
 public:
  // `rebuilder` (which may have no tables) checks each value against its record.
  KeyEntryChecker(Context& context, RecordBook& records, const KeyRebuilder& rebuilder);

  void Visit(int key, const uint8_t* entry, uint32_t record, uint32_t block, int index) override;

  // Whether an entry of alternate key `key` names live record `record`.
  bool Names(int key, uint32_t record) const {
    return alternates_[static_cast<size_t>(key)].count(record) != 0;
  }

 private:
  Context& c_;
  RecordBook& records_;
  const KeyRebuilder& rebuilder_;
  std::vector<uint8_t> image_;
  std::vector<std::unordered_set<uint32_t>> alternates_;  // per key: records named
  std::vector<std::set<std::string>> uniqueValues_;       // per unique key: values without suffix
};

}  // namespace velk::keyed::verify
