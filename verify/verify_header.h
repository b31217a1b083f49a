// The keyed file header as the verifier reads it: the offset table, the
// geometry derived from it and the shape of every key (its size and flags),
// taken from the key descriptor items without the engine's key tables, so
// that a fault in those tables cannot hide itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "verify/verify_key_shapes.h"
#include "verify/verify_problems.h"

namespace velk::keyed::verify {

// Keyed file header, 512 bytes, big-endian except UpdateCount:
//   0..3    magic "[Dqe" ("[Dqf" and "[Sbb" read the same)
//   4..7    type tag "key]"
//   8..9    RecordLength   s16  largest data length of a record (RL)
//   10..13  MaxRecords     s32
//   14..17  RecordCount    s32
//   18..19  KeyLength      s16  key kept outside the data (K)
//   20..23  reserved, zero
//   24..27  SpaceChain     u32  fixed: first deleted slot; map-based: space-map hint
//   28..31  FreeChain      u32  fixed: first free block; map-based: space-map hint
//   32..35  EndOfFile      u32
//   36..39  UpdateCount    s32  little-endian
//   40..103 KeyRoots       16 x u32
//   104..231 key descriptor items, first 128 bytes
//   232..235 CreationStamp, 236..239 RecordLimit
//   240     BlockSizeCode  s8   B = (code + 1) * 1024, code 0..62
//   241     FileFlags      bit 0 map-based, bit 1 descriptors continue at 256,
//                          bit 2 padded keys, bit 3 separator byte, bit 4 no separator
//   242     FillPercent    s8
//   243..246 DirectoryHead u32
//   247     SeparatorByte
//   248     SegmentCount   0, 1..254 segment files, 255 one large file
//   249..252 AutoIncrement, 253..254 UpdateCheck, 255 ExtraFlags (bit 3 long records)
//   256..511 key descriptor items continued (FileFlags bit 1)
namespace header {
inline constexpr size_t kSize = 512;
inline constexpr size_t kMagic = 0;
inline constexpr size_t kTypeTag = 4;
inline constexpr size_t kRecordLength = 8;
inline constexpr size_t kRecordCount = 14;
inline constexpr size_t kKeyLength = 18;
inline constexpr size_t kReserved = 20;
inline constexpr size_t kSpaceChain = 24;
inline constexpr size_t kFreeChain = 28;
inline constexpr size_t kEndOfFile = 32;
inline constexpr size_t kKeyRoots = 40;
inline constexpr size_t kDescriptors = 104;
inline constexpr size_t kDescriptorsLength = 128;
inline constexpr size_t kBlockSizeCode = 240;
inline constexpr size_t kFileFlags = 241;
inline constexpr size_t kFillPercent = 242;
inline constexpr size_t kDirectoryHead = 243;
inline constexpr size_t kSeparatorByte = 247;
inline constexpr size_t kSegmentCount = 248;
inline constexpr size_t kExtraFlags = 255;
inline constexpr size_t kSecondPart = 256;
inline constexpr size_t kSecondPartLength = 256;
static_assert(kKeyRoots + 16 * 4 == kDescriptors);
static_assert(kDescriptors + kDescriptorsLength == 232);
static_assert(kSecondPart + kSecondPartLength == kSize);

inline constexpr uint8_t kFlagMapBased = 0x01;
inline constexpr uint8_t kFlagDescriptorsContinue = 0x02;
inline constexpr uint8_t kFlagPaddedKeys = 0x04;
inline constexpr uint8_t kFlagSeparatorByte = 0x08;
inline constexpr uint8_t kFlagNoSeparator = 0x10;
inline constexpr uint8_t kExtraLongRecords = 0x08;
}  // namespace header

inline constexpr int kMaxTreeDepth = 16;

struct FileFacts {
  std::array<uint8_t, header::kSize> header{};
  bool mapped = false;
  uint32_t blockSize = 0;    // B
  int32_t recordLength = 0;  // RL
  int32_t keyLength = 0;     // K
  uint32_t storedSize = 0;   // P = max(5, RL + K + 3)
  int32_t recordCount = 0;
  uint32_t spaceChain = 0, freeChain = 0, endOfFile = 0, directoryHead = 0;
  uint8_t fileFlags = 0, extraFlags = 0, segmentCount = 0;
  uint32_t mapEntries = 0;    // E = B - 6 in map-based files
  int32_t fillThreshold = 0;  // FillPercent * E / 100 in map-based files
  bool longRecords = false;   // map-based with ExtraFlags bit 3
  int separator = 0;          // field separator for key values, -1 for self-describing fields
  bool paddedKeys = false;
  std::array<uint32_t, kMaxKeys> roots{};
  std::vector<KeyShape> keys;  // keys 0..n-1, as the engine numbers them
  uint64_t mainLength = 0;     // length of the main file

  // First record slot of the fixed-record grid.
  uint32_t GridStart() const { return 512 + blockSize; }
};

// Decodes `bytes` (the first `length` bytes of the file, at most 512) into
// `facts` and logs what is wrong with the header. Returns false when the
// file cannot be walked at all (not a keyed file, or a geometry that would
// make every further read meaningless); the reason is then in the log.
bool DecodeHeader(const uint8_t* bytes, size_t length, uint64_t mainLength, FileFacts* facts,
                  ProblemLog& log);

}  // namespace velk::keyed::verify
