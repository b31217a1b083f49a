/*
 * Builds the key value that a record image gives and compares it byte by byte with a stored entry.
 * The constructor decodes the key tables once and keeps them only if they agree with the shapes
 * read separately from the same header, so DecodeHeader must have filled the facts before.
 * Otherwise available() stays false, and neither Build nor Matches may be called, as both rely on
 * the tables being present.
 */
#include "verify/verify_key_rebuild.h"

#include <array>
#include <span>
#include <string>

#include "base/error.h"
#include "keyed/key_value.h"
#include "verify/verify_header.h"

namespace velk::keyed::verify {
namespace {

constexpr size_t kSequenceBytes = 4;

}  // namespace

KeyRebuilder::KeyRebuilder(Context& context) : c_(context) {
  const FileFacts& f = c_.facts;
  KeyHeaderFields fields;
  fields.recordLength = f.recordLength;
  fields.keyLength = f.keyLength;
  fields.fileFlags = f.fileFlags;
  const std::span<const uint8_t, kMainDescriptorBytes> main(
      f.header.data() + header::kDescriptors, kMainDescriptorBytes);
  const std::span<const uint8_t> second(f.header.data() + header::kSecondPart,
                                        header::kSecondPartLength);
  try {
    // If this throws, the assignment does not happen and tables_ stays empty.
    tables_ = DecodeKeyDescriptors(main, second, fields);
  } catch (const Error& e) {
    c_.log.Add("header", "key descriptor items refused by the key definition decoding (error " +
                             std::to_string(e.number()) + "); key values are not rebuilt");
    return;
  }
  // The count is compared first, so the loop cannot index past the end of f.keys.
  bool agree = tables_->keyCount == static_cast<int>(f.keys.size());
  for (int k = 0; agree && k < tables_->keyCount; ++k) {
    const KeyDefinition& d = tables_->keys[static_cast<size_t>(k)];
    const KeyShape& s = f.keys[static_cast<size_t>(k)];
    // The unique flag of key 0 is left out, because ReadKeyShapes sets unique to false for key 0
    // whatever its items say.
    agree = d.keySize == s.size && ((d.keyFlags & kKeyDuplicates) != 0) == s.duplicates &&
            (k == 0 || ((d.keyFlags & kKeyUnique) != 0) == s.unique);
  }
  if (!agree) {
    c_.log.Add("header", "key descriptor items read two ways give different keys; key values "
                         "are not rebuilt");
    tables_.reset();
  }
}

std::vector<uint8_t> KeyRebuilder::Build(int key, const std::vector<uint8_t>& image,
                                         uint32_t address, int* sequenceAt) const {
  const size_t size = static_cast<size_t>(tables_->keys[static_cast<size_t>(key)].keySize) + 1;
  KeyFormat format;
  format.separator = c_.facts.separator;
  format.padKeys = c_.facts.paddedKeys;
  std::vector<uint8_t> value(size, 0);
  *sequenceAt = -1;
  // In these cases the image and the address settle the whole value, so one build is enough.
  if (key != 0 || !c_.facts.keys[0].duplicates) {
    BuildKey(*tables_, format, key, image, address, false, value);
    return value;
  }
  // The sequence number is the one part that the record does not give: build
  // with two numbers that differ in every byte to find where it goes.
  std::vector<uint8_t> other(size, 0);
  // The two numbers are 00 00 00 01 and 7F FF FF FF. If they shared their leading byte, the first
  // difference would lie past the start of the sequence and the wrong four bytes would be masked.
  format.autoIncrement = 0;  // sequence 0x00000001
  BuildKey(*tables_, format, key, image, address, true, value);
  format.autoIncrement = 0x7FFFFFFE;  // sequence 0x7FFFFFFF
  BuildKey(*tables_, format, key, image, address, true, other);
  // Starts after the length byte and stops while four bytes still fit: a key size of 14 gives size
  // 15, so the last i tried is 11.
  for (size_t i = 1; i + kSequenceBytes <= size; ++i) {
    if (value[i] != other[i]) {
      *sequenceAt = static_cast<int>(i);
      for (size_t j = 0; j < kSequenceBytes; ++j) value[i + j] = 0;
      break;
    }
  }
  return value;
}

bool KeyRebuilder::Matches(int key, const uint8_t* value, const std::vector<uint8_t>& image,
                           uint32_t address) const {
  int sequenceAt = -1;
  const std::vector<uint8_t> built = Build(key, image, address, &sequenceAt);
  // Covers the length byte and the full key size, so `value` must have that many readable bytes.
  // With sequenceAt 11, bytes 11..14 are passed over.
  for (size_t i = 0; i < built.size(); ++i) {
    const bool sequence = sequenceAt >= 0 && i >= static_cast<size_t>(sequenceAt) &&
                          i < static_cast<size_t>(sequenceAt) + kSequenceBytes;
    if (!sequence && built[i] != value[i]) return false;
  }
  return true;
}

}  // namespace velk::keyed::verify
