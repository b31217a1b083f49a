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

#include "keyed/verify_context.h"
#include "keyed/verify_key_trees.h"
#include "keyed/verify_records.h"

namespace velk::keyed::verify {

class KeyEntryChecker : public LeafVisitor {
 public:
  KeyEntryChecker(Context& context, RecordBook& records);

  void Visit(int key, const uint8_t* entry, uint32_t record, uint32_t block, int index) override;

  // Live records named by alternate key `key`.
  size_t AlternateCount(int key) const { return alternates_[static_cast<size_t>(key)].size(); }

 private:
  Context& c_;
  RecordBook& records_;
  std::vector<std::unordered_set<uint32_t>> alternates_;  // per key: records named
  std::vector<std::set<std::string>> uniqueValues_;       // per unique key: values without suffix
};

}  // namespace velk::keyed::verify
