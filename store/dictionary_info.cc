/*
 * Copies one selected part of a keyed file's in-memory directory state into the caller's buffer.
 * Each branch works out the full size first and passes it to NeedRoom before writing a byte, so a
 * buffer that is too small stays untouched. A file without directory state is answered from one
 * shared empty state and therefore takes the same branches.
 */
#include "store/dictionary_info.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/directory_lists.h"
#include "store/directory_state.h"
#include "store/file_backend.h"
#include "store/file_control.h"
#include "store/library_settings.h"

namespace velk::store {
namespace {

constexpr int32_t kNamesItem = 2;
constexpr int32_t kNoteItem = 3;
constexpr int32_t kLayoutFieldsItem = 0;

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
  // The order matters for short blocks, because later marks overwrite earlier ones. With 2 bytes,
  // room is 3: 0xB9 goes to byte 2, 0xFF to byte 1, then the final zero replaces the 0xB9, leaving
  // 00 FF 00.
  put(0, 0);
  put(1, 0);
  put(2, 0xB9);
  if (length >= 1) put(length - 1, 0xFF);
  put(length, 0);
  *size = room;
}

}  // namespace

void CopyDictionaryInfo(const FileControl& file, void* buffer, size_t* size, int32_t which) {
  static const DirectoryState kNoDirectory;
  const DirectoryState& state = file.directory ? *file.directory : kNoDirectory;
  uint8_t* out = static_cast<uint8_t*>(buffer);

  if (which == kNoteItem) {
    if (!state.dictionaryNote) {
      *size = 0;
      return;
    }
    const std::string& note = *state.dictionaryNote;
    NeedRoom(buffer, size, note.size() + 1);
    std::memcpy(out, note.data(), note.size());
    out[note.size()] = 0;
    *size = note.size() + 1;
    return;
  }
  if (which == kNamesItem) {
    // Starts at 1 for the closing zero. Names "AB" and "C" need 1 + 3 + 2 = 6 bytes.
    size_t needed = 1;
    for (const LayoutNode& layout : state.layouts) needed += layout.name.size() + 1;
    NeedRoom(buffer, size, needed);
    *size = needed;
    const uint8_t separator = FieldSeparator();
    for (const LayoutNode& layout : state.layouts) {
      std::memcpy(out, layout.name.data(), layout.name.size());
      out += layout.name.size();
      *out++ = separator;
    }
    *out = 0;
    return;
  }
  const std::optional<std::vector<uint8_t>>& block =
      which == kLayoutFieldsItem ? state.layoutFields : state.headerItemNine;
  if (!block) RaiseError(kErrInvalidIolist);
  CopyBlock(*block, buffer, size);
}

}  // namespace velk::store
