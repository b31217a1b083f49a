/*
 * Gathers the input of the key layout builders from an open file. The main descriptor part is
 * viewed in place in the header copy, the second part is read from disk into a local buffer when
 * the flags announce it, and the text form also takes the key names of the directory.
 */
#include "keyed/file_key_layout.h"

#include <array>
#include <span>

#include "base/error.h"
#include "keyed/key_layout.h"
#include "platform/platform.h"
#include "store/directory_state.h"
#include "store/file_control.h"
#include "store/file_header.h"

namespace velk::keyed {
namespace {

namespace kh = store::keyed_header;

using SecondPart = std::array<uint8_t, items::kSecondPartBytes>;

// The span points into file.header and copies nothing, so it must not outlive the file.
std::span<const uint8_t, items::kMainPartBytes> MainPart(const store::FileControl& file) {
  return std::span<const uint8_t, items::kMainPartBytes>(file.header.data() + kh::kKeyDescriptors,
                                                         items::kMainPartBytes);
}

// The second part when the items continue there (`has` set), else nothing.
void ReadSecondPart(const store::FileControl& file, SecondPart& bytes, bool& has) {
  has = (file.header[kh::kFileFlags] & kh::kDescriptorsContinue) != 0;
  if (!has) return;
  // The second part lies directly behind the main header; any count but the full size is an error,
  // so a partly filled buffer is never used.
  const int64_t count = platform::ReadAt(file.descriptor, bytes.data(), bytes.size(), store::kHeaderMainSize);
  if (count != static_cast<int64_t>(bytes.size())) RaiseError(kErrEndOfFile);
}

}  // namespace

std::vector<uint8_t> RawKeyLayoutOf(const store::FileControl& file) {
  SecondPart second{};
  bool has = false;
  ReadSecondPart(file, second, has);
  // Without a second part an empty span is passed, not the zeroed buffer, which would look like
  // real descriptors.
  return RawKeyLayout(MainPart(file), has ? std::span<const uint8_t>(second) : std::span<const uint8_t>());
}

std::string KeyLayoutTextOf(const store::FileControl& file) {
  SecondPart second{};
  bool has = false;
  ReadSecondPart(file, second, has);
  std::vector<KeyName> names;
  // A file without a loaded directory simply yields an empty name list.
  if (file.directory) {
    for (const store::KeyNameNode& node : file.directory->keyNames) names.push_back(KeyName{node.key, node.name});
  }
  return KeyLayoutText(MainPart(file), has ? std::span<const uint8_t>(second) : std::span<const uint8_t>(), names);
}

}  // namespace velk::keyed
