/*
 * Serves the dictionary calls on local files: it reports what a file's directory state holds, and
 * reads, writes or removes chain entries through the keyed layer. Each function gets its file from
 * LocalFile, makes its checks and then touches data, raising on refusal. Results go straight into
 * the caller's buffer and size, before the frame ends the file work, so they stay filled if that
 * later fails.
 */
#include "core/dictionary_calls.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "keyed/dictionary.h"
#include "store/channel.h"
#include "store/file_backend.h"
#include "store/directory_lists.h"
#include "store/directory_state.h"
#include "store/file_control.h"
#include "store/library_settings.h"

namespace velk {
namespace {

using store::NeedRoom;

constexpr int kNamesItem = 2;
constexpr int kNoteItem = 3;
constexpr int kLayoutFieldsItem = 0;

// A file of a remote service takes its own branch before these run.
store::FileControl& LocalFile(store::FileControl* file) {
  // Both cases raise before the reference is formed, so callers use the result without a null
  // check.
  if (file == nullptr || file->fileType == store::kKindRemote) RaiseError(kErrNotImplemented);
  return *file;
}

bool ReadOnlyHandle(const ServiceRecord& call) {
  return call.currentChannel != nullptr && (call.currentChannel->channelFlags & store::kChannelReadOnly);
}

void CopyBlock(const std::vector<uint8_t>& block, void* buffer, size_t* size) {
  const size_t length = block.size();
  NeedRoom(buffer, size, length + 1);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  std::memcpy(out, block.data(), length);
  // The presentation marks: the length bytes cleared, the field mark, the
  // end mark and a terminating zero; a block too short for all of them keeps
  // every write inside the L + 1 bytes.
  const size_t room = length + 1;
  auto put = [&](size_t at, uint8_t value) {
    if (at < room) out[at] = value;
  };
  // Where marks collide the later one wins: 4 bytes become 00 00 B9 FF 00, 3 become 00 00 FF 00, 2
  // become 00 FF 00, and an empty block gives a single 00.
  put(0, 0);
  put(1, 0);
  put(2, 0xB9);
  if (length >= 1) put(length - 1, 0xFF);
  put(length, 0);
  *size = room;
}

}  // namespace

int GetDictionaryInfoLocal(ServiceRecord& call, void* buffer, size_t* size, int which) {
  store::FileControl& file = LocalFile(call.currentFile);
  static const store::DirectoryState kNoDirectory;
  const store::DirectoryState& state = file.directory ? *file.directory : kNoDirectory;
  uint8_t* out = static_cast<uint8_t*>(buffer);

  if (which == kNoteItem) {
    if (!state.dictionaryNote) {
      *size = 0;
      return 1;
    }
    const std::string& note = *state.dictionaryNote;
    NeedRoom(buffer, size, note.size() + 1);
    std::memcpy(out, note.data(), note.size());
    out[note.size()] = 0;
    *size = note.size() + 1;
    return 1;
  }
  if (which == kNamesItem) {
    size_t needed = 1;
    for (const store::LayoutNode& layout : state.layouts) needed += layout.name.size() + 1;
    // Names AB and C need 1 + 3 + 2 = 6 bytes. This check must precede the store to *size, which
    // still holds the caller's capacity.
    NeedRoom(buffer, size, needed);
    *size = needed;
    const uint8_t separator = store::FieldSeparator();
    for (const store::LayoutNode& layout : state.layouts) {
      std::memcpy(out, layout.name.data(), layout.name.size());
      out += layout.name.size();
      *out++ = separator;
    }
    *out = 0;
    return 1;
  }
  const std::optional<std::vector<uint8_t>>& block =
      which == kLayoutFieldsItem ? state.layoutFields : state.headerItemNine;
  if (!block) RaiseError(store::kErrInvalidIolist);
  CopyBlock(*block, buffer, size);
  return 1;
}

int DictionaryReadLocal(ServiceRecord& call, int element, void* buffer, size_t* size) {
  store::FileControl& file = LocalFile(call.currentFile);
  if (file.fileType != store::kKindKeyed) RaiseError(kErrAccessMode);
  const std::vector<uint8_t> entry = keyed::DictionaryRead(file, element);
  const int32_t length = static_cast<int32_t>(entry.size());
  // An empty entry needs no buffer, so null passes with length 0 and the copy is skipped. A
  // 10-byte entry against a capacity of 4 stores 10 in *size and raises 46.
  if (length > static_cast<int32_t>(*size) || (buffer == nullptr && length > 0)) {
    *size = entry.size();
    RaiseError(kErrStringLength);
  }
  if (length > 0) std::memcpy(buffer, entry.data(), entry.size());
  *size = entry.size();
  return 1;
}

int DictionaryWriteLocal(ServiceRecord& call, int element, const void* data, int length) {
  store::FileControl& file = LocalFile(call.currentFile);
  if (ReadOnlyHandle(call)) RaiseError(kErrAccessMode);
  if (file.fileType != store::kKindKeyed) RaiseError(kErrAccessMode);
  keyed::DictionaryWrite(file, element, static_cast<const uint8_t*>(data), static_cast<size_t>(length));
  return 1;
}

int DictionaryRemoveLocal(ServiceRecord& call, int element) {
  store::FileControl& file = LocalFile(call.currentFile);
  if (ReadOnlyHandle(call)) RaiseError(kErrAccessMode);
  if (file.fileType != store::kKindKeyed) RaiseError(kErrAccessMode);
  // A file held exclusively keeps its header lock between calls, so removal is refused there, a
  // check that DictionaryWriteLocal does not make.
  if (file.flags & store::kFlagHeaderLocked) RaiseError(kErrAccessMode);
  keyed::DictionaryRemove(file, element);
  return 1;
}

}  // namespace velk
