#include "keyed/key_definition.h"

#include <algorithm>

#include "base/error.h"
#include "keyed/key_definition_text.h"

namespace velk::keyed {
namespace {

constexpr int kMaxKeySize = 255;  // keySize is one byte
constexpr int kMaxOutsideKeyLength = 127;

void CheckKeyLength(const KeyHeaderFields& fields) {
  if (fields.keyLength < 0 || fields.keyLength > kMaxOutsideKeyLength) {
    RaiseError(kErrFileType);
  }
}

}  // namespace

std::span<const SegmentDescriptor> SegmentsOfKey(const KeyTables& t, int key) {
  if (!KeyExists(t, key)) return {};
  const KeyDefinition& d = t.keys[key];
  return std::span<const SegmentDescriptor>(t.segments).subspan(d.firstSegment, d.segmentCount);
}

KeyDescriptorArea KeyDescriptorWorkArea(std::span<const uint8_t, kMainDescriptorBytes> main,
                                        std::span<const uint8_t> second,
                                        const KeyHeaderFields& fields) {
  CheckKeyLength(fields);
  KeyDescriptorArea area{};
  std::copy(main.begin(), main.end(), area.begin());
  if (fields.fileFlags & kFileFlagDescriptorsContinue) {
    if (second.size() != kSecondDescriptorBytes) RaiseError(kErrIo);
    std::copy(second.begin(), second.end(), area.begin() + kMainDescriptorBytes);
  } else {
    // A list that fills the main part ends there.
    area[kMainDescriptorBytes] = kEndItem;
  }
  area[kDescriptorAreaBytes - 1] = kEndItem;
  if (area[kItemLength] == 0) {
    area.fill(0);
    area[kItemKeyAndOffsetHigh] = 0;
    area[kItemField] = kFieldOutsideKey;
    area[kItemOffsetLow] = 0;
    area[kItemLength] = static_cast<uint8_t>(fields.keyLength);
    area[kItemSize] = kEndItem;
  }
  return area;
}

KeyTables DecodeKeyItems(std::span<const uint8_t> items, const KeyHeaderFields& fields) {
  CheckKeyLength(fields);

  // An empty descriptor stands for the whole outside key as key 0. Its
  // length may be 0 (a file without an outside key and without key
  // segments); every other segment has a length of at least 1.
  const uint8_t standIn[] = {0x00, kFieldOutsideKey, 0x00,
                             static_cast<uint8_t>(fields.keyLength), kEndItem};
  const bool isStandIn = items.size() >= kItemSize && items[kItemLength] == 0;
  if (isStandIn) items = standIn;

  KeyTables t;
  t.outsideKeyLength = static_cast<uint8_t>(fields.keyLength);

  std::array<int, kMaxKeys> keySize{};    // grows past 255 only in corrupt lists
  std::array<int, kMaxKeys> lengthSum{};  // segment lengths per key
  int itemCount = 0;
  int previousKey = -1;       // key of the last segment item
  bool extendable = false;    // the last item was a segment item
  int areaSum = 4;

  for (size_t p = 0;; p += kItemSize) {
    if (p >= items.size()) RaiseError(kErrFileType);  // no end item
    const uint8_t b0 = items[p];
    if (b0 == kEndItem) break;
    if (p + kItemSize > items.size()) RaiseError(kErrFileType);
    if (++itemCount > static_cast<int>(kMaxItems)) RaiseError(kErrFileType);
    const std::span<const uint8_t> item = items.subspan(p, kItemSize);

    if (b0 == kExtensionItem) {
      if (!extendable) RaiseError(kErrInvalidFieldDescriptor);
      extendable = false;
      SegmentDescriptor& s = t.segments[t.segmentTotal - 1];
      s.flags = static_cast<uint16_t>(item[kItemFlagsLow] | (item[kItemFlagsHigh] << 8));
      s.nullByte = item[kItemNullByte];
      KeyDefinition& d = t.keys[previousKey];
      if (s.flags & kSegUnique) d.keyFlags |= kKeyUnique;
      // Duplicates in key 0 need room for the sequence number wherever the
      // flag is found, so that every key value fits its key buffer.
      if (previousKey == 0 && (s.flags & kSegDuplicates) && !(d.keyFlags & kKeyDuplicates)) {
        d.keyFlags |= kKeyDuplicates;
        keySize[0] += 4;
      }
      continue;
    }

    const int key = b0 & 0x0F;
    const int length = item[kItemLength] & kLengthMask;
    const int offset = ((b0 >> 4) << 8) | item[kItemOffsetLow];
    const uint8_t field = item[kItemField];
    if (length == 0 && !isStandIn) RaiseError(kErrInvalidFieldDescriptor);
    if (field != kFieldOutsideKey && offset + length > fields.recordLength) {
      RaiseError(kErrInvalidFieldDescriptor);
    }
    KeyDefinition& d = t.keys[key];
    if (key != previousKey && d.segmentCount != 0) RaiseError(kErrInvalidSegment);
    if (d.segmentCount == 0) {
      d.firstSegment = static_cast<uint16_t>(t.segmentTotal);
      keySize[key] = key == 0 ? 0 : 4;
    }
    ++d.segmentCount;
    keySize[key] += length;
    lengthSum[key] += length;
    areaSum += length;
    if (key != std::max(previousKey, 0)) areaSum += 5;

    SegmentDescriptor& s = t.segments[t.segmentTotal++];
    s.fieldNumber = field;
    s.lengthByte = item[kItemLength];
    s.offset = static_cast<uint16_t>(offset);
    previousKey = key;
    extendable = true;
  }

  for (int k = 0; k < kMaxKeys; ++k) {
    if (keySize[k] > kMaxKeySize) RaiseError(kErrFileType);
    t.keys[k].keySize = static_cast<uint8_t>(keySize[k]);
    if (t.keys[k].segmentCount != 0) {
      t.largestKeyTotal = std::max({t.largestKeyTotal, 5 + lengthSum[k], keySize[k] + 1});
    }
  }
  t.keyAreaSize = areaSum + 4 * t.largestKeyTotal;

  while (t.keyCount < kMaxKeys && t.keys[t.keyCount].segmentCount != 0) ++t.keyCount;
  for (int k = t.keyCount; k < kMaxKeys; ++k) t.keys[k] = KeyDefinition{};
  return t;
}

KeyTables DecodeKeyDescriptors(std::span<const uint8_t, kMainDescriptorBytes> main,
                               std::span<const uint8_t> second,
                               const KeyHeaderFields& fields) {
  const KeyDescriptorArea area = KeyDescriptorWorkArea(main, second, fields);
  return DecodeKeyItems(area, fields);
}

std::vector<uint32_t> KeyEntryTotals(const KeyTables& tables) {
  std::vector<uint32_t> totals;
  for (int k = 0; k < tables.keyCount; ++k) {
    const KeyDefinition& key = tables.keys[static_cast<size_t>(k)];
    uint32_t total = k == 0 ? 5 : 9;
    for (int s = 0; s < key.segmentCount; ++s) {
      total += static_cast<uint32_t>(SegmentLength(tables.segments[key.firstSegment + static_cast<size_t>(s)]));
    }
    totals.push_back(total);
  }
  return totals;
}

std::vector<uint32_t> KeyEntryTotals(std::span<const uint8_t> items, const KeyHeaderFields& fields) {
  return KeyEntryTotals(DecodeKeyItems(items, fields));
}

std::vector<uint32_t> KeyEntryTotals(const CreateDefinition& d) {
  KeyHeaderFields fields;
  fields.recordLength = d.recordLength;
  fields.keyLength = d.keyLength;
  fields.fileFlags = d.fileFlags;
  return KeyEntryTotals(std::span<const uint8_t>(d.keyDescriptors), fields);
}

}  // namespace velk::keyed
