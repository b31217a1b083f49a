#include "keyed/key_zero_entry.h"

#include <cstring>

#include "base/error.h"
#include "keyed/key_definition.h"
#include "keyed/key_search.h"
#include "keyed/key_steps.h"
#include "keyed/key_value.h"

namespace velk::keyed {
namespace {

constexpr int kSuffixSize = 4;

size_t KeyZeroBuffer(const EngineCall& call) { return call.tables.keys[0].keySize + 1u; }

}  // namespace

bool KeyZeroPattern::Matches(const uint8_t* other) const {
  if (other[0] != value[0]) return false;
  if (suffixAt == 0) return std::memcmp(other, value.data(), value.size()) == 0;
  const size_t before = static_cast<size_t>(suffixAt);
  const size_t after = before + kSuffixSize;
  return std::memcmp(other + 1, value.data() + 1, before - 1) == 0 &&
         std::memcmp(other + after, value.data() + after, value.size() - after) == 0;
}

KeyZeroPattern KeyZeroPatternOf(EngineCall& call, std::span<const uint8_t> image) {
  KeyZeroPattern pattern;
  const size_t size = KeyZeroBuffer(call);
  pattern.value.assign(size, 0);
  KeyFormat format = call.Format();
  if (!KeyHasSuffix(call.tables, 0)) {
    BuildKey(call.tables, format, 0, image, 0, false, pattern.value);
    return pattern;
  }
  // Two sequence numbers that differ in every byte show where it goes.
  format.autoIncrement = 0;  // sequence number 1
  BuildKey(call.tables, format, 0, image, 0, true, pattern.value);
  std::vector<uint8_t> other(size, 0);
  format.autoIncrement = static_cast<int32_t>(0xFFFFFFFDu);  // 0xFFFFFFFE
  BuildKey(call.tables, format, 0, image, 0, true, other);
  for (size_t i = 1; i + kSuffixSize <= size; ++i) {
    if (pattern.value[i] != other[i]) {
      pattern.suffixAt = static_cast<int>(i);
      break;
    }
  }
  return pattern;
}

int FindKeyZeroOfRecord(EngineCall& call, std::span<const uint8_t> image, uint32_t address) {
  KeyZeroPattern pattern = KeyZeroPatternOf(call, image);
  KeyPositionTable& t = call.keys();
  if (pattern.suffixAt == 0) {
    if (FindKey(call, 0, pattern.value.data(), true) != 0) return kErrNotFound;
    return t.foundRecord == address ? 0 : kErrNotFound;
  }
  // The lowest value of the pattern: sequence number 0.
  std::vector<uint8_t> lowest = pattern.value;
  std::memset(lowest.data() + pattern.suffixAt, 0, kSuffixSize);
  FindKey(call, 0, lowest.data(), true);
  if (t.foundBlock == 0) return kErrNotFound;  // an empty tree
  // Each step moves on in key order and the walk ends at the first entry of
  // another value or at the end of the key.
  std::vector<uint8_t> at(KeyZeroBuffer(call), 0);
  for (;;) {
    if (t.foundKey[0] == kEndLength || !pattern.Matches(t.foundKey)) return kErrNotFound;
    if (t.foundRecord == address) return 0;
    std::memcpy(at.data(), t.foundKey, at.size());
    const PositionRef from{t.foundBlock, t.foundIndex, at.data()};
    if (StepEntries(call, 0, from, 1) != 0) return kErrNotFound;
  }
}

}  // namespace velk::keyed
