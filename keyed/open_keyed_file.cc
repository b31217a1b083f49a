#include "keyed/open_keyed_file.h"

#include <array>
#include <cstring>
#include <memory>
#include <span>

#include "base/error.h"
#include "keyed/key_block_form.h"
#include "keyed/key_definition.h"
#include "keyed/key_definition_check.h"
#include "keyed/key_positions.h"
#include "platform/platform.h"
#include "base/coding.h"
#include "store/directory.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/file_open.h"
#include "store/file_release.h"
#include "store/password_entry.h"
#include "store/keyed_file_list.h"
#include "store/update_protocol.h"

namespace velk::keyed {
namespace {

namespace kh = store::keyed_header;

// The password given with the open against the file's password entry
// (store/password_entry.h). Errors: 53.
void CheckPassword(store::FileControl& file, const store::OpenRequest& request) {
  const bool given = (request.mode & store::kOpenModePasswordGiven) != 0 && request.password != nullptr;
  const size_t length = given && request.passwordLength > 0 ? static_cast<size_t>(request.passwordLength) : 0;
  store::CheckOpenPassword(file, given ? request.password : nullptr, length,
                           (request.mode & store::kOpenModeReadOnly) != 0);
}

// Everything of a first open that needs the FileControl: key tables,
// directory, keyed-file list, the password check and the end of the open's
// update.
void BuildKeyedFile(store::FileControl& file, const uint8_t* h,
                    std::span<const uint8_t> second, const store::OpenRequest& request) {
  KeyHeaderFields fields;
  fields.recordLength = file.recordLength;
  fields.keyLength = file.keyLength;
  fields.fileFlags = file.fileFlags;
  const KeyDescriptorArea items = KeyDescriptorWorkArea(
      std::span<const uint8_t, kMainDescriptorBytes>(h + kh::kKeyDescriptors, kMainDescriptorBytes),
      second, fields);
  auto tables = std::make_shared<KeyTables>(DecodeKeyItems(items, fields));
  // A damaged descriptor would place and find records by the wrong bytes.
  CheckItemsAsCreated(items, fields);
  // A file without key 0 has no primary key to place its records by.
  if (tables->keyCount == 0) RaiseError(kErrFileType);
  file.keyAreaSize = tables->keyAreaSize;
  file.lastKey = static_cast<uint8_t>(tables->keyCount - 1);
  file.keyTables = tables;

  // Files are shared by their identity on disk, so no other FileControl of
  // this process holds blocks of this file that would need writing back
  // before this one reads them.

  // Key names, the data dictionary and the password entry, whose check value
  // is verified (error 61). With a directory this takes
  // the header lock, which the end of the open's update leaves held; the end
  // of the call gives it back unless the file is held exclusively.
  store::LoadDirectory(file);

  store::AddKeyedFile(file);

  // A wrong or missing password ends the open here; the caller's guard
  // destroys the FileControl, which gives back the header lock.
  CheckPassword(file, request);

  store::EndUpdate(file);
}

store::FileControl& FirstOpen(store::OpenRequest& request) {
  const uint8_t* h = request.header;
  std::unique_ptr<store::FileControl> made;
  std::array<uint8_t, kSecondDescriptorBytes> secondPart{};
  std::span<const uint8_t> second;
  try {
    if (h[kh::kFileFlags] & kh::kDescriptorsContinue) {
      secondPart = store::ReadSecondHeaderPart(request.descriptor);
      second = secondPart;
    }
    made = store::CreateKeyedControl(request.descriptor, request.path, h);
    made->blockForm = &KeyBlockForm();
  } catch (...) {
    platform::CloseFile(request.descriptor);
    throw;
  }
  store::FileControl* file = made.release();
  try {
    BuildKeyedFile(*file, h, second, request);
    SetUpKeyedHandle(*file, *request.channel);
  } catch (...) {
    store::DestroyFileControl(file, *request.channel);
    throw;
  }
  return *file;
}

}  // namespace

void SetUpKeyedHandle(store::FileControl& file, store::Channel& channel) {
  const KeyTables& tables = KeyTablesOf(file);
  auto positions = std::make_shared<KeyPositionTable>();
  std::vector<uint8_t>& area = positions->keyArea;
  area.assign(static_cast<size_t>(file.keyAreaSize), 0);

  // The area's size was computed from the same tables with room to spare;
  // each step is still checked so that no buffer can reach past it.
  size_t at = 0;
  auto carve = [&](size_t length) {
    if (length > area.size() - at) RaiseError(kErrInternal);
    uint8_t* buffer = area.data() + at;
    at += length;
    return buffer;
  };
  const size_t largest = static_cast<size_t>(tables.largestKeyTotal);
  if (2 * largest > area.size()) RaiseError(kErrInternal);
  positions->foundKey = carve(largest);
  positions->searchKey = carve(largest);
  int k = 0;
  for (; k < kMaxKeys && KeyExists(tables, k); ++k) {
    uint8_t* value = carve(size_t{tables.keys[k].keySize} + 1);
    value[0] = kBeforeFirstEntry;
    positions->positions[k].keyValue = value;
  }
  if (k == 0) RaiseError(kErrInternal);  // the open refuses a file without key 0
  file.lastKey = static_cast<uint8_t>(k - 1);

  store::SetUpKeyedChannel(file, channel);
  channel.engineState = std::move(positions);
}

store::FileControl& OpenKeyedFile(store::OpenRequest& request) {
  if (request.shared == nullptr) return FirstOpen(request);
  store::FileControl& file = *request.shared;
  // Every open checks its own password, also of a file open already.
  CheckPassword(file, request);
  try {
    SetUpKeyedHandle(file, *request.channel);
  } catch (...) {
    store::FreeChannelBuffers(*request.channel);
    throw;
  }
  return file;
}

}  // namespace velk::keyed
