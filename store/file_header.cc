/*
 * Translates between raw header bytes and typed fields, and recognises a file's kind from its
 * magic and tag. Decoding and encoding use the same offsets, so an encoded header decodes to the
 * same field values. The decoders check neither magic nor ranges; a caller tests those separately,
 * for example through RecogniseFileType and BlockSizeOfCode. The functions keep no state and work
 * on buffers that the caller owns and has sized.
 */
#include "store/file_header.h"

#include <cstring>

#include "base/error.h"
#include "base/coding.h"

namespace velk::store {
namespace {

struct TypeTagEntry {
  // Four characters and the terminating zero of the literal; only the four are compared with the
  // file.
  char tag[5];
  int type;
};

// Looked up in this order; the code 999 ends the table.
constexpr TypeTagEntry kTypeTags[] = {
    {"dev]", kTypeDevice}, {"lnk]", kTypeLink}, {"key]", kTypeKeyed}, {"ind]", kTypeIndexed},
    {"prg]", 4},           {"apr]", 7},         {"vdf]", 17},         {"ky2]", 21},
    {"", 999},
};

// Folds only the ASCII letters A to Z, so the result does not depend on the locale. Bytes need no
// terminator, but count of them must be readable unless an earlier one differs.
bool SameIgnoringCase(const uint8_t* bytes, const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t a = bytes[i], b = static_cast<uint8_t>(text[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<uint8_t>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

bool IsStoreMagic(const uint8_t* magic) {
  return std::memcmp(magic, "[Dqe", 4) == 0 || std::memcmp(magic, "[Dqf", 4) == 0 ||
         std::memcmp(magic, "[Sbb", 4) == 0;
}

int RecogniseFileType(const uint8_t* bytes, size_t count, int defaultType) {
  // Checked before any byte is read, since the comparisons below rely on the buffer being long
  // enough.
  if (count < kHeaderMainSize) RaiseError(kErrFileType);
  if (IsStoreMagic(bytes + kMagicOffset)) {
    for (const TypeTagEntry& entry : kTypeTags) {
      // Stops at the end entry before its tag is compared, so 999 is never returned from the
      // table.
      if (entry.type == 999) break;
      if (std::memcmp(bytes + kTypeTagOffset, entry.tag, 4) == 0) return entry.type;
    }
    // A file with the magic but an unknown tag gets the default at once; the other signature is
    // not tried. Tags here must match in exact case, unlike in IsSegmentTag and IsLinkTag.
    return defaultType;
  }
  if (SameIgnoringCase(bytes, "<<bbx>>", 7) && (bytes[7] == 6 || bytes[7] == 2)) return kTypeBbx;
  return defaultType;
}

// Replaces three letters only. The closing bracket at byte 7 stays from the copied main header, so
// "key]" becomes "seg]".
void MakeSegmentHeader(uint8_t* image512) { std::memcpy(image512 + kTypeTagOffset, "seg", 3); }
bool IsSegmentTag(const uint8_t* tag) { return SameIgnoringCase(tag, "seg]", 4); }
bool IsLinkTag(const uint8_t* tag) { return SameIgnoringCase(tag, "lnk]", 4); }

int32_t SeparatorOf(uint8_t fileFlags, uint8_t separatorByte) {
  // The separator byte wins when both bits are set: flags 0x18 with byte 44 give 44, flags 0x10
  // give -1 and flags 0 give 0.
  if (fileFlags & keyed_header::kHasSeparatorByte) return separatorByte;
  if (fileFlags & keyed_header::kNoSeparator) return -1;
  return 0;
}

namespace keyed_header {

int BlockSizeOfCode(uint8_t code) {
  // Read as signed, so 0xFF becomes -1 and is refused with 0. Code 3 gives 4 x 1024 = 4096, and
  // the largest code, 62, gives 64512.
  int signedCode = static_cast<int8_t>(code);
  if (signedCode < kMinBlockSizeCode || signedCode > kMaxBlockSizeCode) return 0;
  return (signedCode + 1) * 1024;
}

uint32_t UpdateCount(const uint8_t* header) { return GetU32LittleEndian(header + kUpdateCount); }
void SetUpdateCount(uint8_t* header, uint32_t count) { PutU32LittleEndian(header + kUpdateCount, count); }

// Compares the two check bytes with the count's upper half XORed onto its lower half. A count of
// 0x00010203 is stored as 03 02 01 00, so both check bytes must be 02: 01^03 and 00^02.
bool UpdateCheckMatches(const uint8_t* header) {
  return header[kUpdateCheck] == (header[38] ^ header[36]) &&
         header[kUpdateCheck + 1] == (header[39] ^ header[37]);
}

// Works from the count bytes already in the image, so it has to follow SetUpdateCount; called
// before it, the check would belong to the old count.
void StoreUpdateCheck(uint8_t* header) {
  header[kUpdateCheck] = static_cast<uint8_t>(header[38] ^ header[36]);
  header[kUpdateCheck + 1] = static_cast<uint8_t>(header[39] ^ header[37]);
}

KeyedHeaderFields DecodeHeader(const uint8_t* h) {
  KeyedHeaderFields f;
  f.recordLength = GetS16(h + kRecordLength);
  f.maxRecords = GetS32(h + kMaxRecords);
  f.recordCount = GetS32(h + kRecordCount);
  f.keyLength = GetS16(h + kKeyLength);
  f.spaceChain = GetU32(h + kSpaceChain);
  f.freeChain = GetU32(h + kFreeChain);
  f.endOfFile = GetU32(h + kEndOfFile);
  f.updateCount = UpdateCount(h);
  // Sixteen roots of four bytes: root 0 is at 40 and root 15 at 100, ending just before the key
  // descriptors at 104.
  for (int k = 0; k < 16; ++k) f.keyRoots[k] = GetU32(h + kKeyRoots + 4 * k);
  std::memcpy(f.keyDescriptors, h + kKeyDescriptors, kKeyDescriptorsSize);
  f.creationStamp = GetU32(h + kCreationStamp);
  f.recordLimit = GetU32(h + kRecordLimit);
  f.blockSizeCode = static_cast<int8_t>(h[kBlockSizeCode]);
  f.fileFlags = h[kFileFlags];
  f.fillPercent = static_cast<int8_t>(h[kFillPercent]);
  f.directoryHead = GetU32(h + kDirectoryHead);
  f.separatorByte = h[kSeparatorByte];
  f.segmentCount = h[kSegmentCount];
  f.autoIncrement = GetU32(h + kAutoIncrement);
  f.updateCheck[0] = h[kUpdateCheck];
  f.updateCheck[1] = h[kUpdateCheck + 1];
  f.extraFlags = h[kExtraFlags];
  return f;
}

void EncodeHeader(const KeyedHeaderFields& f, uint8_t* h) {
  // Clears the reserved bytes 20..23, which no field below writes. Only the first 256 bytes are
  // touched, so a caller with a 512-byte image must fill the second part itself.
  std::memset(h, 0, kHeaderMainSize);
  std::memcpy(h + kMagicOffset, kMagic, 4);
  std::memcpy(h + kTypeTagOffset, "key]", 4);
  PutU16(h + kRecordLength, static_cast<uint16_t>(f.recordLength));
  PutU32(h + kMaxRecords, static_cast<uint32_t>(f.maxRecords));
  PutU32(h + kRecordCount, static_cast<uint32_t>(f.recordCount));
  PutU16(h + kKeyLength, static_cast<uint16_t>(f.keyLength));
  PutU32(h + kSpaceChain, f.spaceChain);
  PutU32(h + kFreeChain, f.freeChain);
  PutU32(h + kEndOfFile, f.endOfFile);
  SetUpdateCount(h, f.updateCount);
  for (int k = 0; k < 16; ++k) PutU32(h + kKeyRoots + 4 * k, f.keyRoots[k]);
  std::memcpy(h + kKeyDescriptors, f.keyDescriptors, kKeyDescriptorsSize);
  PutU32(h + kCreationStamp, f.creationStamp);
  PutU32(h + kRecordLimit, f.recordLimit);
  h[kBlockSizeCode] = static_cast<uint8_t>(f.blockSizeCode);
  h[kFileFlags] = f.fileFlags;
  h[kFillPercent] = static_cast<uint8_t>(f.fillPercent);
  PutU32(h + kDirectoryHead, f.directoryHead);
  h[kSeparatorByte] = f.separatorByte;
  h[kSegmentCount] = f.segmentCount;
  PutU32(h + kAutoIncrement, f.autoIncrement);
  // Copied, not computed: after changing updateCount, a caller needs StoreUpdateCheck on the image
  // for the two to agree.
  h[kUpdateCheck] = f.updateCheck[0];
  h[kUpdateCheck + 1] = f.updateCheck[1];
  h[kExtraFlags] = f.extraFlags;
}

}  // namespace keyed_header

namespace indexed_header {

IndexedHeaderFields DecodeHeader(const uint8_t* h) {
  IndexedHeaderFields f;
  // Unsigned, unlike the keyed header's length: the largest allowed value, 64000, would read as
  // -1536 in a signed 16-bit field.
  f.recordLength = GetU16(h + kRecordLength);
  f.maxRecords = GetS32(h + kMaxRecords);
  f.recordCount = GetS32(h + kRecordCount);
  f.fileFlags = h[kFileFlags];
  f.separatorByte = h[kSeparatorByte];
  return f;
}

void EncodeHeader(const IndexedHeaderFields& f, uint8_t* h) {
  // Leaves bytes 20..255 zero, as the fields end at byte 19.
  std::memset(h, 0, kHeaderMainSize);
  std::memcpy(h + kMagicOffset, kMagic, 4);
  std::memcpy(h + kTypeTagOffset, "ind]", 4);
  PutU16(h + kRecordLength, f.recordLength);
  PutU32(h + kMaxRecords, static_cast<uint32_t>(f.maxRecords));
  PutU32(h + kRecordCount, static_cast<uint32_t>(f.recordCount));
  h[kFileFlags] = f.fileFlags;
  h[kSeparatorByte] = f.separatorByte;
}

}  // namespace indexed_header
}  // namespace velk::store
