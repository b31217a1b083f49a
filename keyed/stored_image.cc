/*
 * Sizes a record image from its length field and invalidates the file's loaded-image address.
 */
#include "keyed/stored_image.h"

#include "base/error.h"
#include "keyed/record_image.h"
#include "base/coding.h"
#include "store/file_control.h"

namespace velk::keyed {

uint32_t ImageDataLength(const store::FileControl& file, const uint8_t* image) {
  // With K = 4 the field is bytes 5 and 6; masking drops bit 15, so 0x8010 gives 16.
  const uint32_t length = GetU16(image + OutsideKeyLength(file) + 1) & kLengthBits;
  if (length > static_cast<uint32_t>(file.recordLength)) RaiseCorruption(kErrRecordLength);
  return length;
}

size_t ImageStoredSize(const store::FileControl& file, const uint8_t* image) {
  return OutsideKeyLength(file) + kImagePrefix + ImageDataLength(file, image);
}

void ForgetLoadedAt(store::FileControl& file, uint32_t address) {
  // A different loaded address is left valid.
  if (file.loadedAddress == address) file.loadedAddress = 0xFFFFFFFF;
}

}  // namespace velk::keyed
