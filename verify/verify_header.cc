/*
 * Turns the first 512 bytes of a keyed file into FileFacts, from which the other checks take block
 * size, slot size, roots and key shapes. Identity and size fields come first, because the sizes
 * derived from them divide and scale later addresses. Some faults make the result false, while
 * others are only logged and the walk may go on. Key shapes are read last, as they need KeyLength
 * and the file flags.
 */
#include "verify/verify_header.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "verify/verify_bytes.h"

namespace velk::keyed::verify {
namespace {

constexpr int kMaxBlockSizeCode = 62;

bool IsKeyedMagic(const uint8_t* magic) {
  return std::memcmp(magic, "[Dqe", 4) == 0 || std::memcmp(magic, "[Dqf", 4) == 0 ||
         std::memcmp(magic, "[Sbb", 4) == 0;
}

}  // namespace

bool DecodeHeader(const uint8_t* bytes, size_t length, uint64_t mainLength, FileFacts* facts,
                  ProblemLog& log) {
  if (length < header::kSize) {
    log.Add("header", "file holds " + std::to_string(length) +
                          " bytes, fewer than the 512-byte header");
    return false;
  }
  FileFacts& f = *facts;
  // From here on the fields are read from this copy, which KeyRebuilder later decodes again. It is
  // filled even when a test below returns false.
  std::memcpy(f.header.data(), bytes, header::kSize);
  const uint8_t* h = f.header.data();
  f.mainLength = mainLength;
  if (!IsKeyedMagic(h + header::kMagic)) {
    log.Add("header", "magic is not \"[Dqe\"");
    return false;
  }
  if (std::memcmp(h + header::kTypeTag, "key]", 4) != 0) {
    log.Add("header", "type tag is not \"key]\"");
    return false;
  }
  f.recordLength = GetS16(h + header::kRecordLength);
  f.keyLength = GetS16(h + header::kKeyLength);
  // Read as signed, so byte 0xFF is -1 and is refused below. Code 0 gives B = 1024 and code 62
  // gives 64512.
  const int code = static_cast<int8_t>(h[header::kBlockSizeCode]);
  bool walkable = true;
  if (f.recordLength < 0) {
    log.Add("header", "RecordLength " + std::to_string(f.recordLength) + " is negative");
    walkable = false;
  }
  if (f.keyLength < 0) {
    log.Add("header", "KeyLength " + std::to_string(f.keyLength) + " is negative");
    walkable = false;
  }
  if (code < 0 || code > kMaxBlockSizeCode) {
    log.Add("header", "BlockSizeCode " + std::to_string(code) + " is outside 0..62");
    walkable = false;
  }
  if (!walkable) return false;

  f.blockSize = static_cast<uint32_t>(code + 1) * 1024;
  // RL 80 and K 10 give 93, while RL 0 and K 0 give 3, raised to 5. Both lengths are known to be
  // non-negative here.
  f.storedSize = static_cast<uint32_t>(std::max(5, f.recordLength + f.keyLength + 3));
  f.recordCount = GetS32(h + header::kRecordCount);
  f.spaceChain = GetU32(h + header::kSpaceChain);
  f.freeChain = GetU32(h + header::kFreeChain);
  f.endOfFile = GetU32(h + header::kEndOfFile);
  f.directoryHead = GetU32(h + header::kDirectoryHead);
  f.fileFlags = h[header::kFileFlags];
  f.extraFlags = h[header::kExtraFlags];
  f.segmentCount = h[header::kSegmentCount];
  f.mapped = (f.fileFlags & header::kFlagMapBased) != 0;
  f.paddedKeys = (f.fileFlags & header::kFlagPaddedKeys) != 0;
  if (f.fileFlags & header::kFlagSeparatorByte) {
    f.separator = h[header::kSeparatorByte];
  } else if (f.fileFlags & header::kFlagNoSeparator) {
    f.separator = -1;
  } else {
    f.separator = 0;
  }
  if (f.mapped) {
    f.mapEntries = f.blockSize - 6;
    // The cast of mapEntries keeps a negative percentage negative instead of wrapping to unsigned.
    // With B = 1024, E is 1018, and 80 percent gives 81440 / 100 = 814, the fraction dropped.
    f.fillThreshold =
        static_cast<int8_t>(h[header::kFillPercent]) * static_cast<int32_t>(f.mapEntries) / 100;
    f.longRecords = (f.extraFlags & header::kExtraLongRecords) != 0;
  }
  for (int k = 0; k < kMaxKeys; ++k) {
    f.roots[static_cast<size_t>(k)] = GetU32(h + header::kKeyRoots + 4 * static_cast<size_t>(k));
  }

  if (f.recordCount < 0) {
    log.Add("header", "RecordCount " + std::to_string(f.recordCount) + " is negative");
  }
  if (!AllBytesAre(h + header::kReserved, 4, 0)) log.Add("header", "reserved bytes 20..23 are not zero");
  if (!f.mapped && f.segmentCount != 0) {
    log.Add("header", "SegmentCount " + std::to_string(f.segmentCount) +
                          " in a fixed-record file, which has no segments");
  }
  // A map-based file must reach past one whole block, so with B = 1024 the least value is 1536.
  // Decoding goes on after this fault, so key faults are logged too.
  if (f.endOfFile < 512 || (f.mapped && f.endOfFile < 512 + f.blockSize)) {
    log.Add("header", "EndOfFile " + Hex(f.endOfFile) + " lies below the first block");
    walkable = false;
  }
  if (f.mapped && (f.endOfFile - 512) % 256 != 0) {
    log.Add("header", "EndOfFile " + Hex(f.endOfFile) + " is not a block address");
  }

  f.keys = ReadKeyShapes(h, (f.fileFlags & header::kFlagDescriptorsContinue) != 0, f.keyLength,
                         log);
  // Shapes stop at the first key number without segments. With items for keys 0 and 2 only, a
  // nonzero root 2 is reported here.
  for (size_t k = f.keys.size(); k < kMaxKeys; ++k) {
    if (f.roots[k] != 0) {
      log.Add("header", "root of key " + std::to_string(k) + " is " + Hex(f.roots[k]) +
                            " but the file defines no such key");
    }
  }
  return walkable;
}

}  // namespace velk::keyed::verify
