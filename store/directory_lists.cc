/*
 * Turns the entries of a directory chain into the dictionary part of a DirectoryState. Forward
 * sorts entries by their leading bytes and gathers field definitions in one running string, which
 * is filed under the open layout when the next layout entry or Finish closes it; Backward gathers
 * a separate string. The caller's state stays untouched until Finish, which moves the collected
 * lists out, so a collector serves a single load.
 */
#include "store/directory_lists.h"

#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/coding.h"
#include "store/password_entry.h"

namespace velk::store {
namespace {

constexpr uint8_t kFieldMark = 0xB9;
constexpr uint8_t kFieldEnd = 0xFF;
constexpr uint8_t kFieldJoin = '%';
constexpr size_t kFieldStringFrame = 4;  // HH LL B9 ... FF
constexpr size_t kNoteItem = 3;
constexpr size_t kNinthItem = 9;
constexpr uint8_t kNoteMark = '!';

uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

bool IsLayoutEntry(const uint8_t* e, size_t length) {
  return length >= 4 && e[0] == 4 && Upper(e[1]) == 'V' && Upper(e[2]) == 'A' && Upper(e[3]) == 'R';
}

bool IsFieldEntry(const uint8_t* e, size_t length) { return length >= 4 && e[0] >= 4 && e[3] == kFieldMark; }

// Bytes 4 .. m-1 of a field entry; false when they do not lie inside it.
bool FieldDefinition(const uint8_t* e, size_t length, const uint8_t*& definition, size_t& count) {
  const size_t m = e[0];
  // m comes from the entry itself, so it is held against the real length first; m = 10 yields the
  // six bytes 4..9, and m = 4 an empty definition.
  if (m > length) return false;
  definition = e + 4;
  count = m - 4;
  return true;
}

}  // namespace

FieldString::FieldString() : bytes_{0, 0, kFieldMark} {}

void FieldString::Add(const uint8_t* definition, size_t length) {
  const size_t join = count_ == 0 ? 0 : 1;
  // The 1 is the closing 0xFF, so the finished length stays within the limit and fits the u16 that
  // Close stores. The test precedes the appends, so a refused definition leaves the string
  // unchanged.
  if (bytes_.size() + join + length + 1 > kFieldStringLimit) RaiseError(kErrInvalidIolist);
  if (join != 0) bytes_.push_back(kFieldJoin);
  bytes_.insert(bytes_.end(), definition, definition + length);
  ++count_;
}

std::vector<uint8_t> FieldString::Close() const {
  std::vector<uint8_t> out = bytes_;
  out.push_back(kFieldEnd);
  PutU16(out.data(), static_cast<uint16_t>(out.size()));
  return out;
}

DictionaryHeader ParseDictionaryHeader(const uint8_t* entry, size_t length) {
  DictionaryHeader header;
  header.bytes.assign(entry, entry + length);
  size_t at = 0;
  for (DictionaryHeader::Item& item : header.items) {
    if (at >= length) break;
    size_t prefix = 1;
    size_t itemLength = entry[at];
    if (itemLength & 0x80) {
      if (at + 1 >= length) break;
      prefix = 2;
      // Bit 7 only marks the long form and is masked off: 0x81 0x2C gives 0x012C = 300.
      itemLength = ((size_t{entry[at]} << 8) | entry[at + 1]) & 0x7FFF;
    }
    if (at + prefix + itemLength > length) break;
    item.offset = static_cast<uint16_t>(at + prefix);
    item.length = static_cast<uint16_t>(itemLength);
    at += prefix + itemLength;
  }
  return header;
}

void DictionaryCollector::Head(const uint8_t* entry, size_t length) {
  header_ = ParseDictionaryHeader(entry, length);
}

// Needs openLayout_ set. The running string starts afresh afterwards, so the next layout does not
// inherit these definitions.
void DictionaryCollector::CloseLayout() {
  layouts_.push_back(LayoutNode{std::move(*openLayout_), fields_.Close()});
  openLayout_.reset();
  fields_ = FieldString();
}

void DictionaryCollector::Forward(const FileControl& file, const uint8_t* entry, size_t length) {
  if (length == 0) return;
  if (IsPasswordEntry(entry, length)) {
    CheckPasswordEntry(file, entry, length, password_);
    return;
  }
  if (IsLayoutEntry(entry, length)) {
    if (openLayout_) CloseLayout();
    const size_t nameLength = length > 5 ? entry[5] : 0;
    // With L = 3 the name fills bytes 6..8 and the entry needs at least 9 bytes; an entry too
    // short to hold L counts as nameless.
    if (nameLength == 0 || 6 + nameLength > length) RaiseError(kErrInvalidIolist);
    openLayout_ = std::string(reinterpret_cast<const char*>(entry + 6), nameLength);
    return;
  }
  if (IsFieldEntry(entry, length)) {
    const uint8_t* definition;
    size_t count;
    if (FieldDefinition(entry, length, definition, count)) fields_.Add(definition, count);
  }
}

void DictionaryCollector::Backward(const uint8_t* entry, size_t length) {
  if (!IsFieldEntry(entry, length)) return;
  const uint8_t* definition;
  size_t count;
  if (FieldDefinition(entry, length, definition, count)) trailing_.Add(definition, count);
}

void DictionaryCollector::Finish(bool hadDirectory, DirectoryState& state, PasswordState& password) {
  password = PasswordState{};
  if (!hadDirectory) return;
  if (openLayout_) CloseLayout();
  // Must run before layouts_ is moved away below. Without a layout entry the loose definitions are
  // used, so this list is set even when it holds none.
  state.layoutFields = layouts_.empty() ? fields_.Close() : layouts_.front().fields;
  if (!trailing_.Empty()) state.trailingFields = trailing_.Close();
  state.layouts = std::move(layouts_);
  password.item = password_.item;
  password.itemLength = password_.itemLength;

  if (!header_) return;
  const DictionaryHeader& header = *header_;
  const DictionaryHeader::Item nine = header.items[kNinthItem];
  if (nine.length != 0) {
    std::vector<uint8_t> block(header.bytes.begin() + nine.offset, header.bytes.begin() + nine.offset + nine.length);
    if (block.size() >= 2) {
      PutU16(block.data(), nine.length);
    } else {
      // A one-byte item has room only for the high byte of its length, which is 0; a 300-byte item
      // would begin 01 2C.
      block[0] = static_cast<uint8_t>(nine.length >> 8);
    }
    state.headerItemNine = std::move(block);
  }
  const DictionaryHeader::Item note = header.items[kNoteItem];
  if (note.length > 1 && header.bytes[note.offset] == kNoteMark) {
    const char* text = reinterpret_cast<const char*>(header.bytes.data() + note.offset + 1);
    state.dictionaryNote = std::string(text, strnlen(text, note.length - 1u));
  }
  // Comes last because `header` refers into header_ and the reads above need its bytes.
  state.dictionaryHeader = std::move(header_);
}

}  // namespace velk::store
