#include "keyed/key_block_form.h"

#include <cstdint>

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
    if (b.data[kCountHigh] != 0) file.flags |= store::kFlagExtendedFormat;
    b.data[kCountHigh] = 0;
  }
  void BeforeWrite(store::BlockBuffer& b) const noexcept override {
    if (b.data[store::kBlockTypeOffset] != store::kBlockKey) return;
    b.data[kCountHigh] = static_cast<uint8_t>(b.entryCount >> 8);
    b.data[kCountLow] = static_cast<uint8_t>(b.entryCount);
  }
  void AfterWrite(store::BlockBuffer& b) const noexcept override {
    if (b.data[store::kBlockTypeOffset] == store::kBlockKey) b.data[kCountHigh] = 0;
  }
};

const KeyBlockImageForm kForm;

}  // namespace

const store::BlockImageForm& KeyBlockForm() { return kForm; }

}  // namespace velk::keyed
