#include "keyed/key_definition_check.h"

#include <array>

#include "base/error.h"

namespace velk::keyed {
namespace {

constexpr int kKeyBudget = 240;          // the most segment bytes of one key
constexpr int kLastSegmentEnd = 3839;    // offsets run to 3,839, 1-based
constexpr int kItemsThatContinue = 32;   // from here on bit 1 is set
constexpr int32_t kFixedAbove = 31000;   // map-based creation gives up here
constexpr uint8_t kFileFlagMapBased = 0x01;
constexpr uint8_t kMaxDigitCount = 9;

constexpr uint16_t kDefinedFlags = kSegUnique | kSegUpper | kSegLower | kSegAccents | kSegReverse |
                                   kSegDuplicates | kSegNullSegment | kSegNullKey | kSegAutoBinary |
                                   kSegZeroEnds | kSegTypeMask;
// What a fixed-record file may carry: the flags that need no map-based
// layout (and M, which creation never writes but the engine defines).
constexpr uint16_t kFixedFlags = kSegUnique | kSegUpper | kSegLower | kSegAccents | kSegDuplicates;

[[noreturn]] void Refuse(SourcePlace where = SourcePlace::current()) {
  RaiseCorruption(kErrFileType, where);
}

void CheckExtension(uint16_t flags, uint8_t nullByte, int key, uint8_t field, int length,
                    bool advancedAllowed) {
  if (flags == 0 || (flags & ~kDefinedFlags) != 0) Refuse();
  if ((flags & kSegDuplicates) && key != 0) Refuse();
  if ((flags & kSegUpper) && (flags & kSegLower)) Refuse();
  if ((flags & kSegNullSegment) && (flags & kSegNullKey)) Refuse();
  const uint16_t type = flags & kSegTypeMask;
  if (type != 0 && type != kTypeDigits && type != kTypeBlankDigits && type != kTypeSigned &&
      type != kTypeBinaryCount) {
    Refuse();
  }
  if (flags & kSegAutoBinary) {
    if (!(flags & kSegReverse) || type != 0 || field != kFieldWholeData) Refuse();
    if (length != 1 && length != 2 && length != 4) Refuse();
  }
  if (type == kTypeBinaryCount &&
      (flags & (kSegUpper | kSegLower | kSegAccents | kSegReverse | kSegZeroEnds))) {
    Refuse();
  }
  // N and K take any null byte; B alone a digit count.
  if (!(flags & (kSegNullSegment | kSegNullKey)) &&
      nullByte > (type == kTypeBinaryCount ? kMaxDigitCount : 0)) {
    Refuse();
  }
  if ((flags & ~kFixedFlags) != 0 && !advancedAllowed) Refuse();
}

}  // namespace

void CheckItemsAsCreated(std::span<const uint8_t> items, const KeyHeaderFields& fields) {
  // The stand-in for an empty descriptor, as the work area makes it; with a
  // key length of 0 it is the one item of length 0.
  if (items.size() >= kItemSize && items[kItemLength] == 0) return;

  const bool advancedAllowed =
      (fields.fileFlags & kFileFlagMapBased) != 0 || fields.recordLength > kFixedAbove;
  const bool outsideKey = fields.keyLength != 0;
  std::array<int, kMaxKeys> lengthSum{};
  int itemCount = 0;
  int autoSegments = 0;
  int key = -1;
  // The segment item the next extension item extends.
  int segmentKey = 0;
  uint8_t segmentField = 0;
  int segmentLength = 0;

  for (size_t p = 0; p + kItemSize <= items.size() && items[p] != kEndItem; p += kItemSize) {
    const std::span<const uint8_t> item = items.subspan(p, kItemSize);
    ++itemCount;
    if (item[0] == kExtensionItem) {
      // Key 0 kept outside the data has no extension.
      if (outsideKey && p == kItemSize) Refuse();
      const uint16_t flags = static_cast<uint16_t>(item[kItemFlagsLow] | (item[kItemFlagsHigh] << 8));
      CheckExtension(flags, item[kItemNullByte], segmentKey, segmentField, segmentLength, advancedAllowed);
      const uint16_t type = flags & kSegTypeMask;
      if ((flags & kSegAutoBinary) || type == kTypeDigits || type == kTypeBlankDigits) ++autoSegments;
      continue;
    }
    const int itemKey = item[kItemKeyAndOffsetHigh] & 0x0F;
    const int offset = ((item[kItemKeyAndOffsetHigh] >> 4) << 8) | item[kItemOffsetLow];
    const int length = item[kItemLength] & kLengthMask;
    const uint8_t field = item[kItemField];
    if (itemKey != key && itemKey != key + 1) Refuse();
    key = itemKey;
    // Key 0 is the outside key, in the first item, exactly when there is
    // one; every other segment lies within the record and the offset range.
    const bool isOutsideKeyItem = item[kItemKeyAndOffsetHigh] == 0 && field == kFieldOutsideKey &&
                                  item[kItemOffsetLow] == 0 && item[kItemLength] == fields.keyLength;
    if (p == 0 && outsideKey) {
      if (!isOutsideKeyItem) Refuse();
    } else {
      if (key == 0 && outsideKey) Refuse();
      if (field == kFieldOutsideKey && (!outsideKey || length > fields.keyLength)) Refuse();
      if (offset + length > kLastSegmentEnd || offset + length > fields.recordLength) Refuse();
    }
    lengthSum[key] += length;
    if (lengthSum[key] > kKeyBudget) Refuse();
    segmentKey = key;
    segmentField = field;
    segmentLength = length;
  }
  if (autoSegments > 1) Refuse();
  const bool continues = (fields.fileFlags & kFileFlagDescriptorsContinue) != 0;
  if (continues != (itemCount >= kItemsThatContinue)) Refuse();
}

}  // namespace velk::keyed
