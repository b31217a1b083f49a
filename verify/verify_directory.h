// The directory chain: a doubly linked chain of records in directory blocks,
// walked forward and backward from DirectoryHead. Every link must be matched
// by the link back, no record may be met twice, the head must hold the
// "<header>" entry, and every record of a directory block must be on the
// chain.
#pragma once

#include "verify/verify_context.h"

namespace velk::keyed::verify {

// Directory record, big-endian, inside a slotted block of type 0xFB:
//   0..3   next record of the chain, 0 at the end
//   4..7   previous record, 0 at the end
//   8..9   length of the whole record, these 10 bytes included
//   10..   the entry: a name item (length byte m, m bytes), further items
// A record's address is its block's address with the slot number (1..255)
// in the low byte.
namespace dirrecord {
inline constexpr uint8_t kBlockType = 0xFB;
inline constexpr size_t kNext = 0;
inline constexpr size_t kPrevious = 4;
inline constexpr size_t kLength = 8;
inline constexpr size_t kEntry = 10;
}  // namespace dirrecord

// Claims every directory block it reaches.
void CheckDirectory(Context& context);

}  // namespace velk::keyed::verify
