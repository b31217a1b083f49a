// The header that begins every data file the store manages: offset tables for
// the keyed and the indexed header, the magic and type tags by which a file is
// recognised, and the segment file header.
//
// Byte order: every integer is big-endian, byte by byte (base/coding.h),
// except a keyed header's UpdateCount, which is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::store {

inline constexpr size_t kHeaderSize = 512;      // main part 0..255, second part 256..511
inline constexpr size_t kHeaderMainSize = 256;
inline constexpr size_t kHeaderSecondPart = 256;

// ---- Magic and type tag (all kinds) ----------------------------------------
//   0..3  Magic    "[Dqe"; "[Dqf" and "[Sbb" are older forms read as "[Dqe"
//   4..7  TypeTag  four characters naming the kind (table in file_header.cc)
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kTypeTagOffset = 4;
// Not inline: an inline array would be a unique symbol that leaves the library.
constexpr char kMagic[] = "[Dqe";

// Type codes the store itself opens (shared with the core's open).
inline constexpr int kTypeDevice = 0;
inline constexpr int kTypeLink = -1;
inline constexpr int kTypeKeyed = 2;
inline constexpr int kTypeIndexed = 3;
inline constexpr int kTypeBbx = 14;

// Recognises a file from its first bytes: the tag table's code for a file
// with the magic and a known tag, 14 for a "<<bbx>>" file whose byte 7 is 2
// or 6, else `defaultType`. Fewer than 256 bytes raise 17.
int RecogniseFileType(const uint8_t* bytes, size_t count, int defaultType);

// True when `magic` (4 bytes) is "[Dqe" or one of its older forms.
bool IsStoreMagic(const uint8_t* magic);

// The separator value of a header's flags byte and separator byte (both
// kinds): the byte when bit 3 is set, -1 when bit 4 is set, else 0.
int32_t SeparatorOf(uint8_t fileFlags, uint8_t separatorByte);

// ---- Keyed file header ("key]"), main part ----------------------------------
namespace keyed_header {
//  offset        field             width  notes
inline constexpr size_t kRecordLength = 8;     // s16   maximum data length of a record
inline constexpr size_t kMaxRecords = 10;      // s32   record limit, 0 = none
inline constexpr size_t kRecordCount = 14;     // s32
inline constexpr size_t kKeyLength = 18;       // s16   key kept outside the data
//                      20..23                    4     reserved, zero
inline constexpr size_t kSpaceChain = 24;      // u32
inline constexpr size_t kFreeChain = 28;       // u32
inline constexpr size_t kEndOfFile = 32;       // u32   next address at which the file grows
inline constexpr size_t kUpdateCount = 36;     // s32   LITTLE-endian
inline constexpr size_t kKeyRoots = 40;        // 16 x u32, root of key k at 40 + 4k
inline constexpr size_t kKeyDescriptors = 104; // 128   first part of the key descriptor items
inline constexpr size_t kKeyDescriptorsSize = 128;
inline constexpr size_t kCreationStamp = 232;  // u32
inline constexpr size_t kRecordLimit = 236;    // u32   |record count given at creation|
inline constexpr size_t kBlockSizeCode = 240;  // s8    B = (code + 1) x 1024
inline constexpr size_t kFileFlags = 241;      // u8
inline constexpr size_t kFillPercent = 242;    // s8
inline constexpr size_t kDirectoryHead = 243;  // u32
inline constexpr size_t kSeparatorByte = 247;  // u8
inline constexpr size_t kSegmentCount = 248;   // u8    0, 1..254 files, 255 one large file
inline constexpr size_t kAutoIncrement = 249;  // u32
inline constexpr size_t kUpdateCheck = 253;    // 2     [253] = [38]^[36], [254] = [39]^[37]
inline constexpr size_t kExtraFlags = 255;     // u8
// Second part (256..511): key descriptor items continue here when FileFlags
// bit 1 is set; zero otherwise.

static_assert(kKeyRoots + 16 * 4 == kKeyDescriptors);
static_assert(kKeyDescriptors + kKeyDescriptorsSize == kCreationStamp);
static_assert(kDirectoryHead + 4 == kSeparatorByte);
static_assert(kAutoIncrement + 4 == kUpdateCheck);
static_assert(kExtraFlags + 1 == kHeaderMainSize);

// FileFlags bits.
inline constexpr uint8_t kMapBased = 0x01;           // record blocks, space maps, segments
inline constexpr uint8_t kDescriptorsContinue = 0x02;
inline constexpr uint8_t kReportedBit2 = 0x04;       // reported by the file information call
inline constexpr uint8_t kHasSeparatorByte = 0x08;
inline constexpr uint8_t kNoSeparator = 0x10;
inline constexpr uint8_t kUpdateCheckKept = 0x40;

// ExtraFlags bits named by the store.
inline constexpr uint8_t kExtraImageByte = 0x01;
inline constexpr uint8_t kExtraPasswordGuard = 0x04;

inline constexpr int kMinBlockSizeCode = 0;
inline constexpr int kMaxBlockSizeCode = 62;

// The block size of a BlockSizeCode byte, or 0 when the code is outside
// 0..62 (a header that no creation could have written).
int BlockSizeOfCode(uint8_t code);

// UpdateCount and UpdateCheck of a 256-byte header image.
uint32_t UpdateCount(const uint8_t* header);
void SetUpdateCount(uint8_t* header, uint32_t count);
bool UpdateCheckMatches(const uint8_t* header);
void StoreUpdateCheck(uint8_t* header);  // recomputes bytes 253..254

// Every field of a keyed header, decoded. Used to write new headers and by
// tests; the open reads the fields straight from the image.
struct KeyedHeaderFields {
  int16_t recordLength = 0;
  int32_t maxRecords = 0;
  int32_t recordCount = 0;
  int16_t keyLength = 0;
  uint32_t spaceChain = 0, freeChain = 0, endOfFile = 0;
  uint32_t updateCount = 0;
  uint32_t keyRoots[16] = {};
  uint8_t keyDescriptors[kKeyDescriptorsSize] = {};
  uint32_t creationStamp = 0, recordLimit = 0;
  int8_t blockSizeCode = 0;
  uint8_t fileFlags = 0;
  int8_t fillPercent = 0;
  uint32_t directoryHead = 0;
  uint8_t separatorByte = 0, segmentCount = 0;
  uint32_t autoIncrement = 0;
  uint8_t updateCheck[2] = {};
  uint8_t extraFlags = 0;
};

// Decodes bytes 8..255 of a 256-byte image (bytes 0..7 are not fields).
KeyedHeaderFields DecodeHeader(const uint8_t* header);
// Writes magic "[Dqe", tag "key]" and every field into a 256-byte image;
// UpdateCheck is written as given.
void EncodeHeader(const KeyedHeaderFields& fields, uint8_t* header);
}  // namespace keyed_header

// ---- Indexed file header ("ind]") -------------------------------------------
namespace indexed_header {
inline constexpr size_t kRecordLength = 8;    // u16  length of every record
inline constexpr size_t kMaxRecords = 10;     // s32  0 = none
inline constexpr size_t kRecordCount = 14;    // s32  highest record number written + 1
inline constexpr size_t kFileFlags = 18;      // u8   bit 3 separator byte, bit 4 none
inline constexpr size_t kSeparatorByte = 19;  // u8
inline constexpr int kMaxRecordLength = 64000;  // the most creation writes
//                      20..511                      zero
inline constexpr size_t kFirstRecord = 512;   // record n at 512 + n x RecordLength
static_assert(kSeparatorByte + 1 == 20);

struct IndexedHeaderFields {
  uint16_t recordLength = 0;
  int32_t maxRecords = 0;
  int32_t recordCount = 0;
  uint8_t fileFlags = 0;
  uint8_t separatorByte = 0;
};
IndexedHeaderFields DecodeHeader(const uint8_t* header);
void EncodeHeader(const IndexedHeaderFields& fields, uint8_t* header);  // 256 bytes
}  // namespace indexed_header

// ---- Segment file header ------------------------------------------------------
// A segment file starts with a copy of the main file's first 512 bytes as they
// were when the segment was made, except that bytes 4..6 read "seg" (TypeTag
// "seg]"). Its blocks start at offset 512.
void MakeSegmentHeader(uint8_t* image512);
// Segment tags compare letters without regard to case.
bool IsSegmentTag(const uint8_t* tag);   // "seg]"
bool IsLinkTag(const uint8_t* tag);      // "lnk]"

}  // namespace velk::store
