// What a new local file is made of: the plain values that the creation call
// works out from its arguments and the key definition text, handed to
// CreateFileOnDisk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk::store {

class BlockImageForm;

inline constexpr size_t kKeyDescriptorArea = 384;  // header 104..231, then 256..511

struct CreateParameters {
  int kind = 0;            // 2 keyed file, 3 indexed file
  // Positive: the record limit (MaxRecords); negative: the number of records
  // expected, without a limit; 0: neither.
  int32_t records = 0;
  uint16_t recordLength = 0;
  uint16_t keyLength = 0;  // keyed files
  // The key descriptor items: bytes 0..127 become the header's
  // KeyDescriptors, bytes 128..383 its second part.
  std::array<uint8_t, kKeyDescriptorArea> keyDescriptors{};
  uint8_t fillPercent = 0;
  uint8_t fileFlags = 0;   // FileFlags as requested; creation adds bit 6
  uint8_t blockSizeKB = 0; // 1..63, or 0 to let the store choose
  uint8_t separator = 0;   // SeparatorByte
  uint8_t extraFlags = 0;
  // Keyed files: the total entry length of every key in key number order
  // (the keyed engine's KeyEntryTotals of the items above), which choose the
  // block size and the blocks laid out; and the memory form of the file's
  // blocks, which the new FileControl carries.
  std::vector<uint32_t> keyTotals;
  const BlockImageForm* blockForm = nullptr;
};

}  // namespace velk::store
