/*
 * Turns segments of a record image into the stored key form that searches compare, and converts
 * callers' keys to and from that form. BuildKey splits the image, then copies, translates and pads
 * each segment through a KeyWriter and adds the suffix. NormaliseKey makes the same byte changes
 * in place on a key a caller supplies, and ReturnKey reverses those that can be undone. All three
 * must agree on segment order, lengths and byte changes, or searches miss entries that exist. No
 * state outlives a call.
 */
#include "keyed/key_value.h"

#include <algorithm>
#include <cstddef>

#include "base/error.h"
#include "keyed/code_page.h"
#include "keyed/record_field.h"

namespace velk::keyed {
namespace {

constexpr uint16_t kDataLengthMask = 0x7FFF;

const KeyDefinition& DefinitionOf(const KeyTables& t, int keyNumber) {
  if (!KeyExists(t, keyNumber)) RaiseError(kErrInternal);
  return t.keys[keyNumber];
}

// The outside key and the data of a record image, each cut to what the
// image holds.
struct ImageParts {
  std::span<const uint8_t> outsideKey;
  std::span<const uint8_t> data;
};

ImageParts SplitImage(std::span<const uint8_t> image, size_t outsideKeyLength) {
  ImageParts parts;
  if (image.empty()) return parts;
  const size_t keyLength = std::min<size_t>({image[0], outsideKeyLength, image.size() - 1});
  parts.outsideKey = image.subspan(1, keyLength);
  // The outside key's area is outsideKeyLength bytes wide even when the key is shorter: with 4,
  // the data length sits at bytes 5 and 6 and the data starts at 7.
  const size_t dataStart = outsideKeyLength + 3;
  if (image.size() < dataStart) return parts;
  // Bytes 0x80 0x05 read as 0x8005, and the mask leaves a length of 5.
  const size_t stated = ((image[dataStart - 2] << 8) | image[dataStart - 1]) & kDataLengthMask;
  parts.data = image.subspan(dataStart, std::min(stated, image.size() - dataStart));
  return parts;
}

std::span<const uint8_t> SegmentSource(const SegmentDescriptor& s, const ImageParts& parts,
                                       int32_t separator) {
  if (s.fieldNumber == kFieldOutsideKey) return parts.outsideKey;
  if (s.fieldNumber == kFieldWholeData) return parts.data;
  const FieldExtent f = FindField(parts.data, s.fieldNumber, separator);
  return parts.data.subspan(f.start, f.length);
}

uint8_t Translate(uint16_t flags, uint8_t a) {
  // Accents go first so that the case table sees the folded byte; when both case flags are set,
  // upper case wins.
  if (flags & kSegAccents) a = kFoldAccents1252[a];
  if (flags & kSegUpper) {
    a = kUpperCase1252[a];
  } else if (flags & kSegLower) {
    a = kLowerCase1252[a];
  }
  return a;
}

// Writes into a key buffer; a write past its end is a fault of the tables
// handed in, never of record data, and is refused.
class KeyWriter {
 public:
  explicit KeyWriter(std::span<uint8_t> key) : key_(key) {}
  size_t position() const { return at_; }
  void Put(size_t at, uint8_t byte) {
    if (at >= key_.size()) RaiseError(kErrInternal);
    key_[at] = byte;
  }
  void Append(uint8_t byte) { Put(at_++, byte); }
  // Moves without a bounds check; the next Put past the end is what raises the error.
  void Skip(size_t n) { at_ += n; }
  void AppendBigEndian(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) Append(static_cast<uint8_t>(v >> shift));
  }

 private:
  std::span<uint8_t> key_;
  size_t at_ = 1;
};

}  // namespace

void BuildKey(const KeyTables& tables, const KeyFormat& format, int keyNumber,
              std::span<const uint8_t> image, uint32_t address, bool sequence,
              std::span<uint8_t> key) {
  const KeyDefinition& def = DefinitionOf(tables, keyNumber);
  const size_t bufferSize = size_t{def.keySize} + 1;
  if (key.size() < bufferSize) RaiseError(kErrInternal);
  const std::span<uint8_t> buffer = key.first(bufferSize);
  // Clears what the caller's buffer held, so bytes that no segment or suffix reaches are zero.
  std::fill(buffer.begin(), buffer.end(), uint8_t{0});

  const ImageParts parts = SplitImage(image, tables.outsideKeyLength);
  const std::span<const SegmentDescriptor> segments = SegmentsOfKey(tables, keyNumber);
  KeyWriter out(buffer);
  int sum = 0;
  bool nullSeen = false;

  for (size_t i = 0; i < segments.size(); ++i) {
    const SegmentDescriptor& s = segments[i];
    const bool last = i + 1 == segments.size();
    std::span<const uint8_t> source = SegmentSource(s, parts, format.separator);
    // An offset at or past the end gives an empty segment, because subspan must not start beyond
    // the span.
    source = s.offset < source.size() ? source.subspan(s.offset) : source.first(0);

    const size_t length = static_cast<size_t>(SegmentLength(s));
    const uint8_t x = IsDescending(s) ? 0xFF : 0x00;
    const size_t c = std::min(length, source.size());
    // Bytes the record could not supply: a segment of 10 with 6 source bytes has c = 6 and v = 4.
    size_t v = length - c;
    const size_t start = out.position();

    bool isNull = true;  // a segment without bytes counts as null
    if (s.flags == 0) {
      // isNull stays true on this path without effect, since both null tests below need a flag.
      for (size_t j = 0; j < c; ++j) out.Put(start + j, source[j] ^ x);
    } else {
      size_t from = 0;
      for (size_t j = 0; j < c; ++j) {
        // With Z, source 41 00 42 43 is stored as 41 00 00 00, because from stops at the zero.
        const uint8_t a = Translate(s.flags, source[from]);
        if (a != s.nullByte) isNull = false;
        // Only the c copied bytes are mirrored, so padding still follows them: with start 1 and c
        // = 3 the targets are 3, 2, 1.
        out.Put((s.flags & kSegReverse) ? start + c - 1 - j : start + j, a ^ x);
        // With Z a zero byte ends the copied part: the rest repeats it.
        if (!((s.flags & kSegZeroEnds) && a == 0)) ++from;
      }
    }
    // Flipping the top bit of the first stored byte sorts negative numbers below positive ones: FF
    // FF (-1) becomes 7F FF and 00 01 becomes 80 01. It must follow the reversal, which decides
    // which byte comes first.
    if (SegmentType(s) == kTypeSigned && c > 0) out.Put(start, buffer[start] ^ 0x80);
    if ((s.flags & kSegNullSegment) && isNull) {
      std::fill(buffer.begin(), buffer.end(), uint8_t{0});
      return;
    }
    if ((s.flags & kSegNullKey) && isNull) nullSeen = true;
    out.Skip(c);
    sum += static_cast<int>(c);

    if (sequence && keyNumber == 0 && last && (def.keyFlags & kKeyDuplicates)) {
      // The unsigned addition wraps instead of overflowing. The number directly follows the copied
      // bytes, ahead of any padding.
      out.AppendBigEndian(static_cast<uint32_t>(format.autoIncrement) + 1u);
      sum += 4;
      buffer[0] = static_cast<uint8_t>(sum);
    }
    // Counted padding goes before an alternate key's address: 6 of 10 bytes give length 6 + 4 + 4
    // = 14, against 10 without padKeys. The loop leaves v at 0, so the padding is not written or
    // counted again below.
    if (format.padKeys && v > 0) {
      sum += static_cast<int>(v);
      for (; v > 0; --v) out.Append(x);
    }
    if (last) {
      if (segments.size() == 1 && nullSeen) {
        std::fill(buffer.begin(), buffer.end(), uint8_t{0});
        return;
      }
      if (keyNumber != 0) {
        out.AppendBigEndian(address);
        sum += 4;
      }
      buffer[0] = static_cast<uint8_t>(sum);
    }
    // The last segment's padding follows the suffix and is not counted in
    // the length.
    if (!last) sum += static_cast<int>(v);
    for (; v > 0; --v) out.Append(x);
  }
}

void NormaliseKey(const KeyTables& tables, int keyNumber, std::span<uint8_t> key) {
  const KeyDefinition& def = DefinitionOf(tables, keyNumber);
  if (key.empty()) return;
  size_t b = keyNumber == 0 ? def.keySize : key[0];
  // Keeps a length byte larger than the buffer from leading the loop past its end.
  b = std::min(b, key.size() - 1);
  size_t at = 1;
  for (const SegmentDescriptor& s : SegmentsOfKey(tables, keyNumber)) {
    if (b == 0) break;
    const size_t length = std::min(b, static_cast<size_t>(SegmentLength(s)));
    const std::span<uint8_t> bytes = key.subspan(at, length);
    // Runs before the reversal, while the bytes are still in the caller's order, as BuildKey reads
    // its source.
    if (s.flags & kSegZeroEnds) {
      const auto zero = std::find(bytes.begin(), bytes.end(), uint8_t{0});
      if (zero != bytes.end()) std::fill(zero + 1, bytes.end(), uint8_t{0});
    }
    if (s.flags & kSegReverse) std::reverse(bytes.data(), bytes.data() + bytes.size());
    if (SegmentType(s) == kTypeSigned && length > 0) bytes[0] ^= 0x80;
    if (s.flags & (kSegAccents | kSegUpper | kSegLower)) {
      for (uint8_t& byte : bytes) byte = Translate(s.flags, byte);
    }
    // Comes after the translation, whose tables expect plain bytes rather than complemented ones.
    if (IsDescending(s)) {
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(~byte);
    }
    at += length;
    b -= length;
  }
}

std::vector<uint8_t> ReturnKey(const KeyTables& tables, const KeyFormat& format, int keyNumber,
                               std::span<const uint8_t> value) {
  const KeyDefinition& def = DefinitionOf(tables, keyNumber);
  std::vector<uint8_t> copy(size_t{def.keySize} + 1, 0);
  std::copy_n(value.begin(), std::min(value.size(), copy.size()), copy.begin());
  if (KeyHasSuffix(tables, keyNumber)) {
    // A value too short to hold its suffix (an empty key) stays empty.
    copy[0] = copy[0] >= 4 ? static_cast<uint8_t>(copy[0] - 4) : 0;
  }
  // Undo the steps that NormaliseKey applies last first: complement, sign,
  // reversal. Case, accents and Z are left as stored; they are idempotent on
  // stored bytes, whereas applying them to complemented or reversed bytes
  // would change bytes the caller never gave.
  size_t b = keyNumber == 0 ? def.keySize : copy[0];
  size_t at = 1;
  for (const SegmentDescriptor& s : SegmentsOfKey(tables, keyNumber)) {
    if (b == 0) break;
    const size_t length = std::min(b, static_cast<size_t>(SegmentLength(s)));
    const std::span<uint8_t> bytes(copy.data() + at, length);
    if (IsDescending(s)) {
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(~byte);
    }
    if (SegmentType(s) == kTypeSigned && length > 0) bytes[0] ^= 0x80;
    // Follows the sign flip because the sign is in the first byte only while the segment is still
    // in stored order.
    if (s.flags & kSegReverse) std::reverse(bytes.data(), bytes.data() + bytes.size());
    at += length;
    b -= length;
  }
  // The length byte comes from the value itself, so it is capped to keep the range below inside
  // copy.
  size_t length = std::min<size_t>(copy[0], def.keySize);
  // Padding of descending segments was 0xFF and is 0x00 after the complement, so it goes too, as
  // do zeros that belong to the record's data.
  if (format.padKeys) {
    while (length > 0 && copy[length] == 0) --length;
  }
  return std::vector<uint8_t>(copy.begin() + 1, copy.begin() + 1 + static_cast<ptrdiff_t>(length));
}

}  // namespace velk::keyed
