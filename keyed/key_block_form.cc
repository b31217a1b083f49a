/*
 * Converts key blocks between their disk form, where bytes 4 and 5 hold the entry count, and their
 * cached form, where the count lives in entryCount and byte 4 is zero so that bytes 1 to 4 read as
 * the block's address. The hooks run around reading, writing and mapping a block and leave other
 * block types alone.
 */
#include "keyed/key_block_form.h"

#include <cstdint>

#include "base/coding.h"
#include "store/file_control.h"

namespace velk::keyed {
namespace {

constexpr size_t kCountHigh = 4;
constexpr size_t kCountLow = 5;

class KeyBlockImageForm final : public store::BlockImageForm {
 public:
  void AfterRead(store::FileControl& file, store::BlockBuffer& b) const noexcept override {
    if (b.data[store::kBlockTypeOffset] != store::kBlockKey) return;
    b.entryCount = static_cast<uint16_t>((b.data[kCountHigh] << 8) | b.data[kCountLow]);
    // A nonzero high byte means more than 255 entries: bytes 01 23 give 291 and switch the file to
    // the extended format.
    if (b.data[kCountHigh] != 0) file.flags |= store::kFlagExtendedFormat;
    b.data[kCountHigh] = 0;
  }
  void BeforeWrite(store::BlockBuffer& b) const noexcept override {
    if (b.data[store::kBlockTypeOffset] != store::kBlockKey) return;
    b.data[kCountHigh] = static_cast<uint8_t>(b.entryCount >> 8);
    b.data[kCountLow] = static_cast<uint8_t>(b.entryCount);
  }
  void AfterWrite(store::BlockBuffer& b) const noexcept override {
    // The buffer stays in use after the write, so byte 4 is cleared again to restore the cached
    // form.
    if (b.data[store::kBlockTypeOffset] == store::kBlockKey) b.data[kCountHigh] = 0;
  }
  // A mapped image is only read, so byte 4 keeps the count's high byte here, unlike in AfterRead.
  void AfterMap(store::FileControl& file, store::BlockBuffer& b) const noexcept override {
    const uint8_t* image = b.bytes();
    if (image[store::kBlockTypeOffset] != store::kBlockKey) return;
    b.entryCount = static_cast<uint16_t>((image[kCountHigh] << 8) | image[kCountLow]);
    if (image[kCountHigh] != 0) file.flags |= store::kFlagExtendedFormat;
  }
  // In memory byte 4 of a key block is cleared: its address is bytes 1..3.
  uint32_t SelfAddress(const uint8_t* image) const noexcept override {
    // The mask is needed for images still in disk form: bytes 00 12 34 01 read as 0x00123401 and
    // yield address 0x00123400.
    const uint32_t stored = GetU32(image + store::kBlockAddressOffset);
    return image[store::kBlockTypeOffset] == store::kBlockKey ? stored & 0xFFFFFF00u : stored;
  }
};

const KeyBlockImageForm kForm;

}  // namespace

const store::BlockImageForm& KeyBlockForm() { return kForm; }

}  // namespace velk::keyed
