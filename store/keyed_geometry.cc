/*
 * Turns the raw header bytes of a keyed file into the working fields of its FileControl.
 * LoadKeyedGeometry first rejects headers with impossible sizes, counts or addresses, and only
 * then writes to the FileControl, so a refused header leaves it unchanged. Later steps build on
 * earlier ones: SubstituteStamp reads the block size, key length, fill threshold and stored record
 * size, so these must be set before the stamp is chosen.
 */
#include "store/keyed_geometry.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "base/coding.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/segment_files.h"

namespace velk::store {
namespace {
namespace kh = keyed_header;
}

uint32_t SubstituteStamp(const FileControl& file, const uint8_t* header) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kh::kKeyDescriptorsSize; ++i) sum += header[kh::kKeyDescriptors + i];
  // With block size 1024, key length 10, threshold 0, stored record size 113 and descriptor bytes
  // that are all 0, the stamp is 1024 + 10 + 0 + 113 = 1147.
  return uint32_t{file.blockSize} + (static_cast<uint32_t>(file.keyLength) & 0xFF) +
         static_cast<uint32_t>(file.fillThreshold) + static_cast<uint32_t>(file.storedRecordSize) + sum;
}

void LoadKeyedGeometry(FileControl& file, const uint8_t* h) {
  const int recordLength = GetS16(h + kh::kRecordLength);
  const int keyLength = GetS16(h + kh::kKeyLength);
  const int blockSize = kh::BlockSizeOfCode(h[kh::kBlockSizeCode]);
  if (recordLength < 0 || keyLength < 0 || blockSize == 0) RaiseError(kErrFileType);
  // Counts and links that no creation or update writes: a negative count or
  // limit, or a root, chain or directory head inside the header.
  if (GetS32(h + kh::kRecordCount) < 0 || GetS32(h + kh::kMaxRecords) < 0 || keyLength > 127) {
    RaiseError(kErrFileType);
  }
  // Address 0 passes because it stands for "none"; any other address below kHeaderSize would point
  // into the header itself.
  auto insideHeader = [](uint32_t address) { return address != 0 && address < kHeaderSize; };
  for (int k = 0; k < 16; ++k) {
    if (insideHeader(GetU32(h + kh::kKeyRoots + 4 * k))) RaiseError(kErrFileType);
  }
  if (insideHeader(GetU32(h + kh::kDirectoryHead)) || insideHeader(GetU32(h + kh::kSpaceChain)) ||
      insideHeader(GetU32(h + kh::kFreeChain))) {
    RaiseError(kErrFileType);
  }
  const uint8_t fileFlags = h[kh::kFileFlags];

  std::memcpy(file.header.data(), h, kHeaderMainSize);
  file.fileType = kKindKeyed;
  file.recordLength = recordLength;
  file.keyLength = keyLength;
  // The minimum of 5 applies here but not to the image size below: lengths 0 and 0 give a stored
  // size of 5 and a base image size of 3, lengths 100 and 10 give 113 for both.
  file.storedRecordSize = std::max(5, recordLength + keyLength + 3);
  file.recordImageSize = recordLength + keyLength + 3 + ((fileFlags & kh::kMapBased) ? 4 : 0) +
                         ((h[kh::kExtraFlags] & kh::kExtraImageByte) ? 1 : 0);
  // Points into this same FileControl, so a plain copy of the object would still refer to the
  // password state of the original.
  file.password = &file.passwordState;
  file.recordLimit = GetS32(h + kh::kMaxRecords);
  file.recordCount = GetS32(h + kh::kRecordCount);
  file.autoIncrement = GetU32(h + kh::kAutoIncrement);
  file.blockSize = static_cast<uint16_t>(blockSize);

  file.fileFlags = fileFlags;
  file.extraFlags = h[kh::kExtraFlags];
  if ((file.fileFlags & kh::kUpdateCheckKept) && !kh::UpdateCheckMatches(h)) {
    // Only the working copy of the flags loses the bit; file.header keeps the byte as it was read.
    file.fileFlags &= static_cast<uint8_t>(~kh::kUpdateCheckKept);
  }
  if (file.fileFlags & kh::kMapBased) {
    file.mapEntries = blockSize - 6;
    // Integer division rounds down: block size 1024 gives 1018 entries, and 80 percent of them is
    // 81440 / 100 = 814.
    file.fillThreshold = static_cast<int8_t>(h[kh::kFillPercent]) * file.mapEntries / 100;
  } else {
    file.mapEntries = 0;
    file.fillThreshold = 0;
  }
  file.separator = SeparatorOf(fileFlags, h[kh::kSeparatorByte]);
  file.stamp = GetU32(h + kh::kCreationStamp);
  if (file.stamp == 0) file.stamp = SubstituteStamp(file, h);
  file.segmentDescriptors[0] = file.descriptor;
  file.segmentSize = ComputeSegmentSize(file);
  file.seenUpdateCount = kh::UpdateCount(h);
}

}  // namespace velk::store
