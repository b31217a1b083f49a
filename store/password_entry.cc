/*
 * Recognises a keyed file's password entry, loads its password item and decides whether an open
 * may go on. CheckPasswordEntry must run before CheckOpenPassword, because the second compares
 * against the PasswordState that the first fills. The check value ties the item to the file's
 * creation stamp, read from the FileControl's header copy, so that copy must be loaded earlier
 * still.
 */
#include "store/password_entry.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "store/crc16_arc.h"
#include "store/directory.h"
#include "store/file_control.h"
#include "store/file_header.h"

namespace velk::store {
namespace {

constexpr int kPasswordItem = 3;
constexpr int kCheckItem = 4;

uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

}  // namespace

bool IsPasswordEntry(const uint8_t* entry, size_t length) {
  if (length < kPasswordNameBytes || entry[0] != 3) return false;
  return Upper(entry[1]) == 'E' && Upper(entry[2]) == 'X' && Upper(entry[3]) == 'T';
}

uint16_t PasswordCheckValue(const uint8_t* name, const uint8_t* item, size_t itemLength,
                            const uint8_t* stamp) {
  // The same capped number is hashed and limits the item bytes, so bytes past the ninth do not
  // affect the result.
  const uint8_t count = static_cast<uint8_t>(std::min(itemLength, kPasswordItemBytesThatCount));
  uint16_t crc = Crc16Arc(name, kPasswordNameBytes);
  crc = Crc16Arc(&count, 1, crc);
  crc = Crc16Arc(item, count, crc);
  return Crc16Arc(stamp, 4, crc);
}

void CheckPasswordEntry(const FileControl& file, const uint8_t* entry, size_t length,
                        PasswordState& state) {
  if (length < kPasswordNameBytes) RaiseError(kErrAuthorization);
  // Clears bytes left from an earlier, longer item.
  state.item.fill(0);
  const int copied = GetItem(entry, length, kPasswordItem, state.item.data(), state.item.size());
  // -2: the item is longer than the part that counts, of which it copied 9.
  state.itemLength = copied == -2 ? static_cast<int32_t>(state.item.size()) : std::max(copied, 0);

  // The name bytes are hashed as stored, so "ext" and "EXT" are both recognised but give different
  // check values.
  const uint16_t computed = PasswordCheckValue(entry, state.item.data(), static_cast<size_t>(state.itemLength),
                                               file.header.data() + keyed_header::kCreationStamp);
  uint8_t check[2] = {0, 0};
  const int checkLength = GetItem(entry, length, kCheckItem, check, sizeof check);
  uint16_t stored = 0;
  if (checkLength == -2 || checkLength == 2) {
    // Bytes 0x12 0x34 give 0x1234; a lone 0x12 gives 0x1200 below.
    stored = static_cast<uint16_t>(check[0] << 8 | check[1]);
  } else if (checkLength == 1) {
    stored = static_cast<uint16_t>(check[0] << 8);
  }
  if (computed != stored) RaiseError(kErrAuthorization);
}

void CheckOpenPassword(FileControl& file, const char* password, size_t length, bool readOnlyOpen) {
  PasswordState& state = file.passwordState;
  // An item holding just its type byte still has a type, so an open without a password is then
  // judged by that type.
  const int type = state.itemLength >= 1 ? state.item[0] : -1;
  const bool given = password != nullptr && length > 0;
  bool matches = false;
  if (!given) {
    if (state.itemLength <= 0) return;  // no password asked, none stored
  } else {
    const size_t counted = std::min(length, kPasswordCharactersThatCount);
    // The extra 1 is the type byte: six characters need an item length of 7, and ten are cut to
    // eight and need 9.
    if (static_cast<size_t>(state.itemLength) == counted + 1) {
      matches = true;
      for (size_t i = 0; i < counted; ++i) {
        const uint8_t scrambled = static_cast<uint8_t>(static_cast<uint8_t>(password[i]) ^ kScrambleMask);
        if (state.item[i + 1] != scrambled) matches = false;
      }
    }
  }
  if (!matches) {
    // Type -1, a file without a password, is in neither group, so a password given for such a file
    // is ignored and the open goes on.
    const bool readable = type == 1 || type == 3;
    if (type == 0 || type == 2 || (readable && !readOnlyOpen)) RaiseError(kErrInvalidPassword);
  }
  state.protectionType = type;
}

}  // namespace velk::store
