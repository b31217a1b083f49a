// Record images as the verifier finds them: every record address that a key
// entry, a chain or an enumeration names is read and checked once, and the
// result is kept with the references made to it, so that the final
// accounting can tell live records from leaked or doubly used ones.
#pragma once

#include <cstdint>
#include <string>
#include <map>
#include <unordered_map>
#include <vector>

#include "verify/verify_context.h"
#include "verify/verify_slotted_block.h"

namespace velk::keyed::verify {

// Record image, big-endian, K = KeyLength:
//   0         status: outside key length 0..K; 0xFF a deleted slot (fixed-record
//             files); bit 7 on any other value a continuation piece (map-based)
//   1..K      outside key
//   K+1..K+2  data length; with long records (map-based, ExtraFlags bit 3)
//             bit 15 marks a record continued in another piece
//   K+3..     data
//   then      4-byte address of the next piece, when continued
// Fixed-record slots are P bytes; a deleted slot holds 0xFF and, in bytes
// 1..4, the negated address of the next deleted slot (0 at the end).
namespace image {
inline constexpr size_t kStatus = 0;
inline constexpr size_t kOutsideKey = 1;
inline constexpr uint8_t kDeleted = 0xFF;
inline constexpr uint8_t kPieceBit = 0x80;
inline constexpr uint16_t kContinued = 0x8000;
inline constexpr size_t kDeletedSlotSize = 5;
}  // namespace image

enum class RecordKind : uint8_t {
  kNone,        // nothing there: slot 0, an empty slot, no record block
  kUnreadable,  // a fault of the image itself (reported once)
  kInBadBlock,  // inside a record block whose slot table is damaged (reported once)
  kDeleted,     // a deleted fixed-record slot
  kMain,        // a live record, the one key entries name
  kPiece,       // a continuation piece of a long record
};

struct RecordInfo {
  RecordKind kind = RecordKind::kNone;
  uint8_t status = 0;
  uint16_t dataLength = 0;
  uint32_t continuation = 0;  // next piece, 0 for none
  int32_t deletedLink = 0;    // a deleted slot's bytes 1..4: minus the next deleted slot
  uint32_t key0Refs = 0;      // key 0 entries naming it
  uint32_t pieceRefs = 0;     // continuation links naming it
  bool onDeletedChain = false;
  bool inEnumeration = false;  // met by the walk over all slots
  std::string why;             // for kNone: what the address names instead
};

class RecordBook {
 public:
  explicit RecordBook(Context& context) : c_(context) {}

  // Reads and checks the record at `address` on first use.
  RecordInfo& Check(uint32_t address);
  // The stored bytes of a record that Check found kMain or kPiece: the image
  // up to its stored size.
  bool ReadImage(uint32_t address, std::vector<uint8_t>* bytes);

  // Map-based files: reads and checks the record block at `block` on first
  // use and claims it. Null when it is not a usable record block (the reason
  // is reported once, or in *why when the block is not a record block).
  const SlotTable* RecordBlock(uint32_t block, std::string* why);

  std::map<uint32_t, RecordInfo>& all() { return records_; }

 private:
  struct BlockState {
    bool readable = false;  // a record block with a sound slot table
    std::string why;        // when not readable and not reported
    SlotTable table;
  };

  void CheckFixed(uint32_t address, RecordInfo* info);
  void CheckMapped(uint32_t address, RecordInfo* info);
  // Checks the prefix of an image of `available` bytes; returns its stored
  // size, or 0 with the fault in *why.
  uint32_t ParseImage(const uint8_t* bytes, uint32_t available, RecordInfo* info,
                      std::string* why) const;

  Context& c_;
  std::map<uint32_t, RecordInfo> records_;
  std::unordered_map<uint32_t, BlockState> blocks_;
  std::vector<uint8_t> scratch_;
};

}  // namespace velk::keyed::verify
