/*
 * Finds the numbered key segments in a record image and either takes over the number a segment
 * holds or writes the next one in place. AutoNumber walks the segments in descriptor order: Locate
 * finds the bytes, ReadNumber decodes them, and for a zero on insert WriteNumber fills them before
 * key 0 is built and looked up. Image wraps the caller's buffer, so changes land there directly
 * and are not undone here on an error. The file's counter rises here only for explicit numbers,
 * not for numbers handed out.
 */
#include "keyed/auto_number.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "base/error.h"
#include "keyed/key_definition.h"
#include "keyed/key_search.h"
#include "keyed/key_value.h"
#include "keyed/record_field.h"
#include "keyed/record_image.h"
#include "base/coding.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk::keyed {
namespace {

constexpr int kErrVariableType = 26;  // "Variable type invalid"
// With the counter at this value, the 32-bit counter + 1 wraps to 0, which would read as "not
// numbered".
constexpr uint32_t kCounterAtEnd = 0xFFFFFFFF;

bool IsNumbered(const SegmentDescriptor& s) {
  const uint16_t type = SegmentType(s);
  return (s.flags & kSegAutoBinary) != 0 || type == kTypeDigits || type == kTypeBlankDigits;
}

bool IsBinary(const SegmentDescriptor& s) { return (s.flags & kSegAutoBinary) != 0; }

// The record image in the handle's record buffer, with its data length kept
// in step with the bytes at K + 1.
class Image {
 public:
  Image(std::vector<uint8_t>& bytes, size_t k) : bytes_(bytes), k_(k) {}
  size_t dataStart() const { return k_ + kImagePrefix; }
  size_t dataLength() const { return GetU16(bytes_.data() + k_ + 1) & kLengthBits; }
  std::span<const uint8_t> data() const { return {bytes_.data() + dataStart(), dataLength()}; }
  size_t outsideKeyLength() const { return std::min<size_t>(bytes_[kImageStatus], k_); }
  uint8_t* at(size_t offset) { return bytes_.data() + offset; }

  // Inserts `count` zero bytes into the data at data offset `where`.
  void Widen(size_t where, size_t count, size_t recordLength) {
    // Both limits are checked before a byte moves, since the buffer is never resized here.
    const size_t length = dataLength();
    if (length + count > recordLength || dataStart() + length + count > bytes_.size()) {
      RaiseError(kErrEndOfRecord);
    }
    uint8_t* from = at(dataStart() + where);
    std::memmove(from + count, from, length - where);
    std::memset(from, 0, count);
    PutU16(at(k_ + 1), static_cast<uint16_t>(length + count));
  }

 private:
  std::vector<uint8_t>& bytes_;
  size_t k_;
};

// Where the segment's bytes lie in the image: `start` is the first byte of
// its source (outside key, data or field), `length` what the source holds.
struct Source {
  size_t start = 0;
  size_t length = 0;
};

Source Locate(EngineCall& call, Image& image, const SegmentDescriptor& s) {
  if (s.fieldNumber == kFieldOutsideKey) return {kImageOutsideKey, image.outsideKeyLength()};
  if (s.fieldNumber == kFieldWholeData) return {image.dataStart(), image.dataLength()};
  const int32_t separator = call.channel.separator;
  FieldExtent field = FindField(image.data(), s.fieldNumber, separator);
  const size_t wanted = size_t{s.offset} + static_cast<size_t>(SegmentLength(s));
  // Only a field with data behind it is widened: a field of 3 bytes and a segment at offset 2,
  // length 4, need 6, so 3 zero bytes go in. A short last field stays as it is, and AutoNumber
  // passes over the segment.
  const bool followed = field.start + field.length < image.dataLength();
  if (separator != kSelfDescribingFields && field.length < wanted && followed) {
    image.Widen(field.start + field.length, wanted - field.length, static_cast<size_t>(call.file.recordLength));
    field.length = wanted;
  }
  return {image.dataStart() + field.start, field.length};
}

uint64_t ReadNumber(const SegmentDescriptor& s, const uint8_t* bytes) {
  const int length = SegmentLength(s);
  if (IsBinary(s)) {
    if (length != 1 && length != 2 && length != 4) RaiseError(kErrStringLength);
    uint64_t v = 0;
    // Goes from the highest byte down: 2C 01 gives 300.
    for (int i = length - 1; i >= 0; --i) v = (v << 8) | bytes[i];
    return v;
  }
  uint64_t v = 0;
  for (int i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    unsigned digit;
    if (b >= '0' && b <= '9') {
      digit = b - '0';
    } else if (b == ' ' || b == 0) {
      digit = 0;
    } else {
      RaiseError(kErrVariableType);
    }
    v = v * 10 + digit;
    // A number beyond the counter's range cannot be handed out or followed.
    if (v > kCounterAtEnd) RaiseError(kErrEndOfFile);
  }
  return v;
}

void WriteNumber(const SegmentDescriptor& s, uint8_t* bytes, uint32_t next, uint32_t counter) {
  const int length = SegmentLength(s);
  if (IsBinary(s)) {
    if ((length == 1 && next > 0xFF) || (length == 2 && next > 0xFFFF) ||
        (length == 4 && counter == kCounterAtEnd)) {
      RaiseError(kErrEndOfFile);
    }
    for (int i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(next >> (8 * i));
    return;
  }
  if (counter == kCounterAtEnd && next == 0) RaiseError(kErrEndOfFile);
  const std::string digits = std::to_string(next);
  if (digits.size() > static_cast<size_t>(length)) RaiseError(kErrEndOfFile);
  // Fill first, then digits at the right end: 42 in 5 bytes becomes "00042" or "   42".
  std::memset(bytes, SegmentType(s) == kTypeDigits ? '0' : ' ', static_cast<size_t>(length));
  std::memcpy(bytes + length - digits.size(), digits.data(), digits.size());
}

}  // namespace

bool HasAutoNumberedSegments(const KeyTables& tables) {
  for (int i = 0; i < tables.segmentTotal; ++i) {
    if (IsNumbered(tables.segments[i])) return true;
  }
  return false;
}

AutoNumberResult AutoNumber(EngineCall& call, std::vector<uint8_t>& bytes, bool update, bool sequence) {
  store::FileControl& file = call.file;
  Image image(bytes, OutsideKeyLength(file));
  AutoNumberResult result;
  uint32_t next = file.autoIncrement + 1;
  for (int i = 0; i < call.tables.segmentTotal; ++i) {
    const SegmentDescriptor& s = call.tables.segments[i];
    if (!IsNumbered(s)) continue;
    const Source source = Locate(call, image, s);
    const size_t length = static_cast<size_t>(SegmentLength(s));
    // The offset is compared first so that the unsigned subtraction cannot wrap.
    if (s.offset >= source.length || source.length - s.offset < length) continue;
    uint8_t* segment = image.at(source.start + s.offset);
    const uint64_t value = ReadNumber(s, segment);
    if (value != 0) {
      if (value > file.autoIncrement) {
        file.autoIncrement = static_cast<uint32_t>(value);
        // The explicit number itself, not one more, goes to later zero segments of this record:
        // with counter 7 and a segment holding 20, a following empty one also gets 20.
        next = file.autoIncrement;
        result.explicitNumber = true;
        file.headerDirty = true;
      }
      continue;
    }
    if (update) RaiseError(kErrNotFound);
    WriteNumber(s, segment, next, file.autoIncrement);
    // Key 0 is built only after the number is written, because the segment may be part of it; a
    // result of 0 from FindKey means the key already exists.
    std::vector<uint8_t> key0(call.tables.keys[0].keySize + 1u, 0);
    BuildKey(call.tables, call.Format(), 0, bytes, 0, sequence, key0);
    if (FindKey(call, 0, key0.data(), false) == 0) RaiseError(kErrNotFound);
  }
  return result;
}

}  // namespace velk::keyed
