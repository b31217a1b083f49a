#include "store/change_password.h"

#include <algorithm>
#include <vector>

#include "base/error.h"
#include "base/coding.h"
#include "store/directory.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/password_entry.h"
#include "store/start_operation.h"
#include "store/update_protocol.h"

namespace velk::store {
namespace {

namespace kh = keyed_header;

constexpr uint8_t kPasswordName[kPasswordNameBytes] = {3, 'E', 'X', 'T'};
constexpr uint8_t kHeadEntry[] = {8, '<', 'h', 'e', 'a', 'd', 'e', 'r', '>'};
constexpr size_t kItemLimit = 255;

struct NewItem {
  std::vector<uint8_t> bytes;  // the password item's data, without its length byte
  int type = -1;
};

NewItem BuildPasswordItem(int mode, const uint8_t* bytes, size_t length) {
  NewItem item;
  if (mode == kPasswordModeRemove) return item;
  if (mode == kPasswordModeCopy) {
    if (length > kItemLimit) RaiseError(kErrStringLength);
    item.bytes.assign(bytes, bytes + length);
    if (length >= 1) item.type = bytes[0];
    return item;
  }
  // An empty password text leaves the file without a password.
  if (length == 0) return item;
  if (length + 1 > kItemLimit) RaiseError(kErrStringLength);
  item.type = mode;
  item.bytes.reserve(length + 1);
  item.bytes.push_back(static_cast<uint8_t>(mode));
  for (size_t i = 0; i < length; ++i) item.bytes.push_back(static_cast<uint8_t>(bytes[i] ^ kScrambleMask));
  return item;
}

// The offset just past the one-byte-prefixed item that starts at `at`, or 0
// when there is no whole item there.
size_t ItemEnd(const std::vector<uint8_t>& entry, size_t at) {
  if (at >= entry.size()) return 0;
  const size_t end = at + 1 + entry[at];
  return end <= entry.size() ? end : 0;
}

// The new entry: the old entry's name item and item 2, the new password item
// and check item in place of items 3 and 4, then everything after item 4.
// Without an old entry: 03 "EXT", the empty item, the password item and the
// check item.
std::vector<uint8_t> BuildEntry(const std::vector<uint8_t>* old, const NewItem& item, const uint8_t* stamp) {
  std::vector<uint8_t> entry;
  std::vector<uint8_t> rest;
  if (old == nullptr) {
    entry.assign(kPasswordName, kPasswordName + kPasswordNameBytes);
    entry.push_back(0);
  } else {
    const size_t afterName = kPasswordNameBytes;
    const size_t afterSecond = ItemEnd(*old, afterName);
    if (afterSecond == 0) {
      entry.assign(old->begin(), old->begin() + afterName);
      entry.push_back(0);
    } else {
      entry.assign(old->begin(), old->begin() + afterSecond);
      const size_t afterThird = ItemEnd(*old, afterSecond);
      const size_t afterFourth = afterThird == 0 ? 0 : ItemEnd(*old, afterThird);
      if (afterFourth != 0) rest.assign(old->begin() + afterFourth, old->end());
    }
  }
  // The check value covers the name bytes as they stand in the entry written,
  // so an old entry named in lower case still checks.
  const uint16_t check = PasswordCheckValue(entry.data(), item.bytes.data(), item.bytes.size(), stamp);
  entry.push_back(static_cast<uint8_t>(item.bytes.size()));
  entry.insert(entry.end(), item.bytes.begin(), item.bytes.end());
  entry.push_back(2);
  entry.push_back(static_cast<uint8_t>(check >> 8));
  entry.push_back(static_cast<uint8_t>(check));
  entry.insert(entry.end(), rest.begin(), rest.end());
  return entry;
}

}  // namespace

void ChangePassword(FileControl& file, int mode, const uint8_t* bytes, size_t length) {
  StartOperation(file);
  UpdateGuard update(file);
  const NewItem item = BuildPasswordItem(mode, bytes, length);

  if (GetU32(file.header.data() + kh::kDirectoryHead) == 0) PutDirectoryRecord(file, 0, kHeadEntry, sizeof kHeadEntry);

  // The old password entry is the first one along the next links; the new
  // one otherwise goes after the last record.
  const std::vector<DirectoryEntry> chain = ReadDirectory(file);
  int32_t position = 0;
  const std::vector<uint8_t>* old = nullptr;
  for (const DirectoryEntry& record : chain) {
    if (record.position < 0) continue;
    if (record.position >= 1 && IsPasswordEntry(record.entry.data(), record.entry.size())) {
      old = &record.entry;
      position = record.position;
      break;
    }
    position = record.position + 1;
  }

  const std::vector<uint8_t> entry = BuildEntry(old, item, file.header.data() + kh::kCreationStamp);
  PutDirectoryRecord(file, position, entry.data(), entry.size());

  PasswordState& state = file.passwordState;
  state.item.fill(0);
  const size_t kept = std::min(item.bytes.size(), kPasswordItemBytesThatCount);
  std::copy(item.bytes.begin(), item.bytes.begin() + static_cast<std::ptrdiff_t>(kept), state.item.begin());
  state.itemLength = static_cast<int32_t>(kept);
  state.protectionType = item.type;

  const bool guarded = item.type == 2 || item.type == 3;
  uint8_t& extra = file.header[kh::kExtraFlags];
  extra = guarded ? static_cast<uint8_t>(extra | kh::kExtraPasswordGuard)
                  : static_cast<uint8_t>(extra & ~kh::kExtraPasswordGuard);
  file.extraFlags = extra;
  file.headerDirty = true;
  update.End();
}

}  // namespace velk::store
