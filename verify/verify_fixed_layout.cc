/*
 * Checks a file without space maps, in which blocks and record slots share one address range. The
 * free chain claims its blocks and the deleted-record chain marks its slots; both walks stop at
 * the first link they cannot trust. The grid check then needs those claims and marks, and the
 * references counted by the key tree walks, to tell slots from blocks. It looks for blocks nobody
 * claimed, reports overlaps, and enters the remaining slots into the record book for the final
 * accounting.
 */
#include "verify/verify_fixed_layout.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "verify/verify_bytes.h"
#include "verify/verify_geometry.h"

namespace velk::keyed::verify {

bool CheckFreeBlockBytes(const uint8_t* block, uint32_t address, uint32_t blockSize,
                         bool chained, std::string* problem) {
  if (block[0] != freeblock::kType) {
    *problem = "type " + std::to_string(block[0]) + " is not a free block";
    return false;
  }
  if (GetU32(block + 1) != address) {
    *problem = "self-address reads " + Hex(GetU32(block + 1));
    return false;
  }
  // A chained block may hold a link, so the test for zeros starts behind it. Otherwise the link
  // itself must be zero too.
  const size_t from = chained ? freeblock::kRest : freeblock::kNext;
  if (block[freeblock::kCount] != 0 || !AllBytesAre(block + from, blockSize - from, 0)) {
    *problem = "free block holds data";
    return false;
  }
  return true;
}

void CheckFreeChain(Context& c) {
  const FileFacts& f = c.facts;
  std::vector<uint8_t> block(f.blockSize);
  uint32_t previous = 0;
  // Each round claims a block that was unclaimed before, which bounds the walk even when the links
  // form a loop.
  for (uint32_t address = f.freeChain; address != 0;) {
    const std::string place =
        previous == 0 ? std::string("header: FreeChain") : "free block " + Hex(previous);
    // The sum is taken in 64 bits: a 512-byte block at 0xFFFFFE00 ends at 0x100000000, which would
    // wrap to 0 in 32 bits and pass.
    if (!IsBlockAddress(f, address) ||
        static_cast<uint64_t>(address) + f.blockSize > f.endOfFile) {
      c.log.Add(place, "names " + Hex(address) + ", not a block below EndOfFile");
      return;
    }
    // Claimed before it is read, so a block with bad contents still counts as covered in the grid
    // check.
    if (const BlockClaim* earlier = c.claims.Claim(address, BlockUse::kFree)) {
      c.log.Add(place, earlier->use == BlockUse::kFree
                           ? "free chain loops back to block " + Hex(address)
                           : "names block " + Hex(address) + ", which is " +
                                 DescribeClaim(*earlier));
      return;
    }
    const std::string here = "free block " + Hex(address);
    if (c.reader.ReadBlock(address, block.data()) != ReadStatus::kOk) {
      c.log.Add(here, "cannot be read: " + c.reader.lastFailure());
      return;
    }
    std::string problem;
    if (!CheckFreeBlockBytes(block.data(), address, f.blockSize, true, &problem)) {
      c.log.Add(here, problem);
      return;
    }
    previous = address;
    address = GetU32(block.data() + freeblock::kNext);
  }
}

void CheckDeletedChain(Context& c, RecordBook& records) {
  const FileFacts& f = c.facts;
  uint32_t previous = 0;
  for (uint32_t address = f.spaceChain; address != 0;) {
    const std::string place =
        previous == 0 ? std::string("header: SpaceChain") : "deleted slot " + Hex(previous);
    RecordInfo& info = records.Check(address);
    if (info.kind == RecordKind::kUnreadable) return;  // reported by the book
    if (info.kind != RecordKind::kDeleted) {
      c.log.Add(place, "names " + Hex(address) + ", which is not a deleted slot" +
                           (info.why.empty() ? std::string() : ": " + info.why));
      return;
    }
    // The mark serves twice: here it reveals a loop, and later it tells the grid check which
    // deleted slots the chain reached.
    if (info.onDeletedChain) {
      c.log.Add(place, "deleted-record chain loops back to " + Hex(address));
      return;
    }
    info.onDeletedChain = true;
    if (info.deletedLink > 0) {
      c.log.Add("deleted slot " + Hex(address),
                "link " + std::to_string(info.deletedLink) + " is positive");
      return;
    }
    previous = address;
    // Links are stored negated: -4096 leads to the slot at 4096, and 0 ends the chain. Widening
    // before the negation keeps -2147483648 from overflowing.
    address = static_cast<uint32_t>(-static_cast<int64_t>(info.deletedLink));
  }
}

namespace {

// Blocks that no walk reached still lie between the record slots; reading
// their bytes as slots would only report garbage. A 512-aligned place in the
// record grid that no claimed block covers, whose bytes begin like a block of
// this layout (a type and its own address), and that lies in no slot a key
// or the deleted-record chain names, is reported once as a lost block and
// then treated as covered. (Below the grid, before the first slot, a block
// may legitimately be left behind by a clear, which does not reuse it.)
// `blocks` is sorted.
void FindLostBlocks(Context& c, RecordBook& records, std::vector<uint32_t>* blocks) {
  const FileFacts& f = c.facts;
  // Only bytes that are both below EndOfFile and present in the file are looked at.
  const uint64_t end = std::min<uint64_t>(f.endOfFile, f.mainLength);
  std::vector<uint32_t> lost;
  size_t next = 0;  // first claimed block not below the place looked at
  // Rounds the start of the grid up to a multiple of 512: 1300 becomes 1536.
  const uint64_t first = (static_cast<uint64_t>(f.GridStart()) + 511) / 512 * 512;
  for (uint64_t place = first; place + f.blockSize <= end; place += 512) {
    // Both the places and the claimed blocks ascend, so next only moves forward and the whole list
    // is passed once.
    while (next < blocks->size() && (*blocks)[next] + static_cast<uint64_t>(f.blockSize) <= place) {
      ++next;
    }
    if (next < blocks->size() && (*blocks)[next] < place + f.blockSize) continue;
    // The start of the slot that holds this place. With a grid from 1024 and slots of 100 bytes,
    // place 1536 lies in the slot at 1524. If that slot is in proper use, its bytes are record
    // data that may merely look like a block.
    const uint64_t slot = f.GridStart() + (place - f.GridStart()) / f.storedSize * f.storedSize;
    const auto named = records.all().find(static_cast<uint32_t>(slot));
    if (named != records.all().end() &&
        ((named->second.kind == RecordKind::kMain && named->second.key0Refs > 0) ||
         (named->second.kind == RecordKind::kDeleted && named->second.onDeletedChain))) {
      continue;
    }
    uint8_t head[5];
    if (c.reader.ReadMain(place, head, sizeof head) != ReadStatus::kOk) break;
    const uint32_t address = static_cast<uint32_t>(place);
    const uint32_t self = GetU32(head + 1);
    const char* what = nullptr;
    // A key block keeps its address without the low byte in bytes 1 to 3. For 0x12400 the block
    // begins FE 00 01 24, and the shift drops the FE and gives 0x12400 back.
    if (head[0] == 0xFE && (GetU32(head) << 8) == address) {
      what = "a key block that no key tree reaches";
    } else if (head[0] == 0xFB && self == address) {
      what = "a directory block that the directory chain does not reach";
    } else if (head[0] == freeblock::kType && self == address) {
      what = "a free block that is not on the free chain";
    }
    if (what == nullptr) continue;
    c.log.Add(BlockPlace(address), what);
    lost.push_back(address);
    // Together with the step of the loop this moves on by one block size: after a 1024-byte block
    // at 2048 the next place is 3072.
    place += f.blockSize - 512;
  }
  blocks->insert(blocks->end(), lost.begin(), lost.end());
  std::sort(blocks->begin(), blocks->end());
}

}  // namespace

void CheckRecordGrid(Context& c, RecordBook& records) {
  const FileFacts& f = c.facts;
  std::vector<uint32_t> blocks;
  for (const auto& [address, claim] : c.claims.all()) {
    blocks.push_back(address);
    if (static_cast<uint64_t>(address) + f.blockSize > f.endOfFile) {
      c.log.Add(BlockPlace(address), DescribeClaim(claim) + " ending beyond EndOfFile " +
                                         Hex(f.endOfFile));
    }
  }
  std::sort(blocks.begin(), blocks.end());
  // Lost blocks join the list before the grid is walked, so their bytes are not read as record
  // slots.
  FindLostBlocks(c, records, &blocks);
  for (size_t i = 1; i < blocks.size(); ++i) {
    // Comparing neighbours is enough in a sorted list of blocks of equal size, since a block that
    // overlaps an earlier one also overlaps those between them.
    if (blocks[i] < blocks[i - 1] + f.blockSize) {
      c.log.Add(BlockPlace(blocks[i]), "overlaps block " + Hex(blocks[i - 1]));
    }
  }
  // The block that ends highest among those starting below `end`, if it
  // reaches past `start`.
  const auto coveredBy = [&](uint64_t start, uint64_t end) -> const uint32_t* {
    // With equal sizes, the last block starting below end also reaches highest. With 512-byte
    // blocks at 1024 and 2048, the range 1500 to 1600 finds 1024, which ends at 1536 and covers
    // it; the range 1536 to 1636 is free.
    auto it = std::lower_bound(blocks.begin(), blocks.end(), end);
    if (it == blocks.begin()) return nullptr;
    --it;
    return *it + static_cast<uint64_t>(f.blockSize) > start ? &*it : nullptr;
  };

  // Records and deleted slots that some walk named must not lie under a block.
  for (const auto& [address, info] : records.all()) {
    if (info.kind != RecordKind::kMain && info.kind != RecordKind::kDeleted) continue;
    if (const uint32_t* block = coveredBy(address, static_cast<uint64_t>(address) + f.storedSize)) {
      c.log.Add(RecordPlace(address), "overlaps " + DescribeClaim(*c.claims.Find(*block)) + " at " +
                                          Hex(*block));
    }
  }

  const uint64_t end = std::min<uint64_t>(f.endOfFile, f.mainLength);
  if (f.endOfFile > f.mainLength) {
    c.log.Add("header", "EndOfFile " + Hex(f.endOfFile) + " lies beyond the file's " +
                            std::to_string(f.mainLength) + " bytes");
  }
  for (uint64_t slot = f.GridStart(); slot < end; slot += f.storedSize) {
    if (coveredBy(slot, slot + f.storedSize) != nullptr) continue;
    const uint32_t address = static_cast<uint32_t>(slot);
    // Only the last slot can fail this: with EndOfFile 5000, a 100-byte slot at 4950 would end at
    // 5050.
    if (slot + f.storedSize > f.endOfFile) {
      c.log.Add(RecordPlace(address), "slot runs past EndOfFile " + Hex(f.endOfFile));
      break;
    }
    // Looking the slot up enters it into the book, so a live record that no key names is still
    // found by the accounting that follows.
    RecordInfo& info = records.Check(address);
    info.inEnumeration = true;
    if (info.kind == RecordKind::kDeleted && !info.onDeletedChain) {
      c.log.Add(RecordPlace(address), "deleted slot is not on the deleted-record chain");
    }
  }
}

}  // namespace velk::keyed::verify
