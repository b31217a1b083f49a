/*
 * Answers file information requests from a keyed file's header bytes and the fields kept beside
 * them, regrouping scattered flag bits into the layout callers expect.
 */
#include "keyed/keyed_file_info.h"

#include "base/coding.h"
#include "store/file_control.h"
#include "store/file_header.h"

namespace velk::keyed {
namespace {

namespace kh = store::keyed_header;

bool Bit(uint8_t flags, int bit) { return (flags >> bit) & 1; }

// From the fileFlags and extraFlags copies of the header's flag bytes.
int32_t CreationOptionsItem(const store::FileControl& file) {
  const uint8_t ff = file.fileFlags, xf = file.extraFlags;
  // Flags of 0x18 in ff give 0x40 and 0x80, while bit 3 without bit 4 adds nothing.
  return (Bit(xf, 0) ? 0x01 : 0) | (Bit(ff, 0) ? 0x02 : 0) | (Bit(xf, 3) ? 0x04 : 0) |
         (Bit(xf, 6) ? 0x08 : 0) | (Bit(xf, 7) ? 0x10 : 0) | (Bit(ff, 4) ? 0x40 : 0) |
         (Bit(ff, 3) && Bit(ff, 4) ? 0x80 : 0) | (Bit(ff, 2) ? 0x100 : 0);
}

int32_t HeaderFlagsItem(const store::FileControl& file) {
  const uint8_t ff = file.header[kh::kFileFlags];
  return (Bit(ff, 1) ? 0x01 : 0) | (Bit(ff, 5) ? 0x02 : 0) | (Bit(ff, 6) ? 0x04 : 0) | (Bit(ff, 7) ? 0x08 : 0);
}

}  // namespace

int32_t KeyedFileItem(const store::FileControl& file, int32_t which) {
  switch (which) {
    case 7: return static_cast<int8_t>(file.header[kh::kFillPercent]);
    // The header stores the size less one, so a code of 3 is reported as 4.
    case 8: return static_cast<int8_t>(file.header[kh::kBlockSizeCode]) + 1;
    case 9: return CreationOptionsItem(file);
    case 10: return file.lastKey;
    case 12: return static_cast<int32_t>(GetU32(file.header.data() + kh::kCreationStamp));
    // Item 13 lands here, and so would a number without a case, so callers must filter with
    // IsKeyedFileItem first.
    default: return HeaderFlagsItem(file);
  }
}

}  // namespace velk::keyed
