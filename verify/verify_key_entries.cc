/*
 * Judges leaf entries one at a time as the tree walk delivers them: first the entry's own bytes,
 * then the record it names, then its value against one rebuilt from that record. The sets of
 * values and records grow from visit to visit, so a repeat is reported at its second occurrence.
 * Names() gives a full answer for a key only after that key's tree has been walked.
 */
#include "verify/verify_key_entries.h"

#include "verify/verify_bytes.h"

namespace velk::keyed::verify {
namespace {

constexpr size_t kSuffix = 4;

}  // namespace

KeyEntryChecker::KeyEntryChecker(Context& context, RecordBook& records,
                                 const KeyRebuilder& rebuilder)
    : c_(context),
      records_(records),
      rebuilder_(rebuilder),
      alternates_(kMaxKeys),
      uniqueValues_(kMaxKeys) {}

void KeyEntryChecker::Visit(int key, const uint8_t* entry, uint32_t record, uint32_t block,
                            int index) {
  const KeyShape& shape = c_.facts.keys[static_cast<size_t>(key)];
  const std::string place = KeyBlockPlace(key, block);
  const std::string at = "entry " + std::to_string(index) + " ";
  const size_t length = entry[keyblock::kLengthByte];
  const uint8_t* bytes = entry + keyblock::kKeyBytes;
  // Key 0 has a suffix only when it allows duplicates, and there it is a sequence number, so the
  // address comparison below leaves key 0 out.
  const bool suffixed = key != 0 || shape.duplicates;
  // A length beyond the key size is reported by the tree walk; the suffix
  // checks below would read past the entry.
  const bool sized = length <= static_cast<size_t>(shape.size);
  if (sized && suffixed && length < kSuffix) {
    c_.log.Add(place, at + "value of length " + std::to_string(length) + " has no 4-byte suffix");
  }
  if (sized && key != 0 && length >= kSuffix) {
    const uint32_t suffix = GetU32(bytes + length - kSuffix);
    if (suffix != record) {
      c_.log.Add(place, at + "address suffix " + Hex(suffix) + " differs from its record " +
                            Hex(record));
    }
  }
  // Equal values of different records differ in their suffix, so it is cut off before the lookup.
  // An entry of length 9 is stored as the length byte and its first 5 key bytes.
  if (sized && shape.unique && length >= kSuffix) {
    std::string value(1, static_cast<char>(length));
    value.append(reinterpret_cast<const char*>(bytes), length - kSuffix);
    if (!uniqueValues_[static_cast<size_t>(key)].insert(std::move(value)).second) {
      c_.log.Add(place, at + "repeats a value of unique key " + std::to_string(key));
    }
  }

  // A reference into the book, so the key 0 count raised below outlasts this visit.
  RecordInfo& info = records_.Check(record);
  // Only kMain passes, which keeps records that are not live out of alternates_ and so out of
  // Names().
  switch (info.kind) {
    case RecordKind::kNone:
      c_.log.Add(place, at + "names record " + Hex(record) + ": " + info.why);
      return;
    case RecordKind::kUnreadable:
    case RecordKind::kInBadBlock:
      return;  // the record's own fault is reported where it was found
    case RecordKind::kDeleted:
      c_.log.Add(place, at + "names record " + Hex(record) + ", a deleted slot");
      return;
    case RecordKind::kPiece:
      c_.log.Add(place, at + "names record " + Hex(record) + ", a continuation piece");
      return;
    case RecordKind::kMain:
      break;
  }
  if (key == 0) {
    if (++info.key0Refs > 1) {
      c_.log.Add(place, at + "names record " + Hex(record) + ", which another key 0 entry names");
    }
  } else if (!alternates_[static_cast<size_t>(key)].insert(record).second) {
    c_.log.Add(place, at + "names record " + Hex(record) + ", which another key " +
                          std::to_string(key) + " entry names");
  }
  // available() must be tested first, because Matches uses the tables unchecked. An oversized
  // length byte does no harm here, since Matches takes its byte count from the tables.
  if (rebuilder_.available() && records_.ReadImage(record, &image_) &&
      !rebuilder_.Matches(key, entry + keyblock::kLengthByte, image_, record)) {
    c_.log.Add(place, at + "differs from the key value that record " + Hex(record) + " gives");
  }
}

}  // namespace velk::keyed::verify
