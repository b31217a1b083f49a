/*
 * Walks the space maps segment by segment up to EndOfFile and compares each entry with the claims
 * left by earlier walks, reading the block itself where no claim settles the matter. Faults go to
 * the log and the walk continues where it can. The header hints and the search for uncovered
 * blocks come last, since both need the sets of maps and covered addresses that the walk builds
 * up. Running it before the key trees and the directory have made their claims would report their
 * blocks as unreached.
 */
#include "verify/verify_space_maps.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "verify/verify_bytes.h"
#include "verify/verify_fixed_layout.h"
#include "verify/verify_geometry.h"

namespace velk::keyed::verify {
namespace {

class SpaceMapWalker {
 public:
  SpaceMapWalker(Context& context, RecordBook& records)
      : c_(context), f_(context.facts), records_(records), block_(f_.blockSize) {}

  void Walk() {
    BlockPlaceInSegment end;
    DecodeMappedBlock(f_, f_.endOfFile, &end);
    uint32_t lastSegment = end.segment;
    if (lastSegment > 0 && f_.segmentCount == 0) {
      c_.log.Add("header", "EndOfFile " + Hex(f_.endOfFile) + " lies in segment " +
                               std::to_string(lastSegment) + " of a file without segments");
      return;
    }
    // A count of 255 is exempt from this bound. After clamping, lastSegment is below end.segment,
    // so the walk treats that segment as full.
    if (f_.segmentCount != 255 && lastSegment > f_.segmentCount) {
      c_.log.Add("header", "EndOfFile " + Hex(f_.endOfFile) + " lies in segment " +
                               std::to_string(lastSegment) + ", beyond SegmentCount " +
                               std::to_string(f_.segmentCount));
      lastSegment = f_.segmentCount;
    }
    for (uint32_t segment = 0; segment <= lastSegment; ++segment) {
      const bool full = segment < end.segment;
      // Steps from map to map. With blockSize 4096 and 4090 entries per map, the second map of
      // segment 0 lies at 512 + 4090 * 4096 = 16753152. A full segment ends at the segment size,
      // the last one at the index of EndOfFile. The sum is 64 bits wide, so the test against
      // 0xFFFFFFFF catches addresses that would not fit.
      for (uint64_t first = 0;; first += f_.mapEntries) {
        const uint64_t map = 512 + first * f_.blockSize + segment * 256;
        if (full ? map >= c_.reader.segmentSize() : first >= end.index) break;
        if (map > 0xFFFFFFFFu) break;
        if (!WalkGroup(segment, first, full ? first + f_.mapEntries : end.index)) break;
      }
    }
    CheckHints();
    // Maps are left out because entry 0 is never put into covered_. When an unreadable map ends a
    // segment early, claimed blocks in the rest of that segment are reported here too.
    for (const auto& [address, claim] : c_.claims.all()) {
      if (claim.use != BlockUse::kSpaceMap && covered_.count(address) == 0) {
        c_.log.Add(BlockPlace(address), DescribeClaim(claim) + " that no space map covers");
      }
    }
  }

 private:
  // Walks the group whose map is block `first` of `segment`; blocks from
  // index `existing` on lie beyond EndOfFile. False when the map cannot be
  // read, which ends the segment.
  bool WalkGroup(uint32_t segment, uint64_t first, uint64_t existing) {
    const uint32_t map = MappedBlockAddress(f_, segment, first);
    const std::string place = "space map " + Hex(map);
    if (const BlockClaim* earlier = c_.claims.Claim(map, BlockUse::kSpaceMap)) {
      c_.log.Add(place, "is also " + DescribeClaim(*earlier));
    }
    if (c_.reader.ReadBlock(map, block_.data()) != ReadStatus::kOk) {
      c_.log.Add(place, "cannot be read: " + c_.reader.lastFailure());
      return false;
    }
    if (block_[0] != spacemap::kType || GetU32(block_.data() + 1) != map) {
      c_.log.Add(place, "is not a space-map block (type " + std::to_string(block_[0]) +
                            ", self-address " + Hex(GetU32(block_.data() + 1)) + ")");
      return false;
    }
    // Only maps that pass the type and self-address tests get in, so a hint naming a rejected map
    // is reported by CheckHints.
    maps_.insert(map);
    // Copied out because CheckEntry reads other blocks into block_ while this loop is still going
    // through the entries.
    const std::vector<uint8_t> entries(block_.begin() + spacemap::kEntries, block_.end());
    if (entries[0] != spacemap::kType) {
      c_.log.Add(place, "entry 0 does not describe the map itself");
    }
    bool hasFree = false;
    for (uint64_t i = 1; i < f_.mapEntries; ++i) {
      const uint8_t type = entries[i];
      // Set before the EndOfFile test, so a free entry for a block that does not exist yet also
      // makes this a group with free space.
      if (type == spacemap::kFree) hasFree = true;
      if (first + i >= existing) {
        if (type != spacemap::kFree) {
          c_.log.Add(place, "entry " + std::to_string(i) + " describes a block beyond EndOfFile");
        }
        continue;
      }
      const uint32_t address = MappedBlockAddress(f_, segment, first + i);
      covered_.insert(address);
      CheckEntry(place + " entry " + std::to_string(i), address, type);
    }
    if (hasFree) {
      const uint32_t ordinal = AddressOrdinal(f_, map);
      // Keeps the lowest ordinal of a map with a free entry; haveFree_ tells "none seen" apart
      // from ordinal 0.
      if (!haveFree_ || ordinal < firstFree_) firstFree_ = ordinal;
      haveFree_ = true;
    }
    return true;
  }

  void CheckEntry(const std::string& place, uint32_t address, uint8_t type) {
    const BlockClaim* claim = c_.claims.Find(address);
    switch (type) {
      case spacemap::kFree: {
        if (claim != nullptr) {
          c_.log.Add(place, "says free, but block " + Hex(address) + " is " + DescribeClaim(*claim));
          return;
        }
        // A map found later at this address gets this claim back from Claim and is reported as a
        // conflict.
        c_.claims.Claim(address, BlockUse::kFree);
        std::string problem;
        if (c_.reader.ReadBlock(address, block_.data()) != ReadStatus::kOk) {
          c_.log.Add("free block " + Hex(address), "cannot be read: " + c_.reader.lastFailure());
        } else if (!CheckFreeBlockBytes(block_.data(), address, f_.blockSize, false, &problem)) {
          c_.log.Add("free block " + Hex(address), problem);
        }
        return;
      }
      case spacemap::kRecordWithRoom:
      case spacemap::kRecordFull:
        CheckRecordBlockEntry(place, address, type, claim);
        return;
      case spacemap::kDirectory:
        CheckClaimedEntry(place, address, type, claim, BlockUse::kDirectory,
                          "a directory block that the directory chain does not reach");
        return;
      case spacemap::kKey:
        CheckClaimedEntry(place, address, type, claim, BlockUse::kKey,
                          "a key block that no key tree reaches");
        return;
      // Also catches the map type 0xFC, which is valid in entry 0 only.
      default:
        c_.log.Add(place, "holds " + std::to_string(type) + ", which is no block type");
        return;
    }
  }

  // Accepts a block that is unclaimed or already claimed as a record block; the record book
  // supplies its slot table. A null table with an empty reason adds nothing to the log.
  void CheckRecordBlockEntry(const std::string& place, uint32_t address, uint8_t type,
                             const BlockClaim* claim) {
    if (claim != nullptr && claim->use != BlockUse::kRecord) {
      c_.log.Add(place, "says record block, but block " + Hex(address) + " is " +
                            DescribeClaim(*claim));
      return;
    }
    std::string why;
    const SlotTable* table = records_.RecordBlock(address, &why);
    if (table == nullptr) {
      if (!why.empty()) c_.log.Add(place, "says record block, but " + why);
      return;
    }
    // Room needs both enough free bytes and an unused slot number: a block with 255 slots has
    // none, however many bytes are free. Only a block with room that is marked full is logged, not
    // the reverse.
    const bool room = static_cast<int64_t>(table->freeBytes) >= f_.fillThreshold &&
                      table->slotCount < static_cast<int>(slotted::kMaxSlots);
    if (type == spacemap::kRecordFull && room) {
      c_.log.Add("record block " + Hex(address),
                 "has room (" + std::to_string(table->freeBytes) + " free bytes, " +
                     std::to_string(table->slotCount) + " slots) but its map entry says full");
    }
    for (int s = 1; s <= table->slotCount; ++s) {
      if (table->offsets[static_cast<size_t>(s)] == 0) continue;
      // The slot number goes into the low byte of the block address, so slot 3 of block 0x1200 is
      // record 0x1203. This relies on block addresses having a zero low byte.
      records_.Check(address | static_cast<uint32_t>(s)).inEnumeration = true;
    }
  }

  // A claim of the expected use settles the entry without a read. Without a claim the block is
  // read to tell three cases apart: unreadable, of another type than the entry says, or of the
  // right type but reached by no other walk.
  void CheckClaimedEntry(const std::string& place, uint32_t address, uint8_t type,
                         const BlockClaim* claim, BlockUse expected, const char* orphan) {
    if (claim != nullptr) {
      if (claim->use != expected) {
        c_.log.Add(place, "says type " + std::to_string(type) + ", but block " + Hex(address) +
                              " is " + DescribeClaim(*claim));
      }
      return;
    }
    if (c_.reader.ReadBlock(address, block_.data()) != ReadStatus::kOk) {
      c_.log.Add(BlockPlace(address), "cannot be read: " + c_.reader.lastFailure());
    } else if (block_[0] != type) {
      c_.log.Add(place, "says type " + std::to_string(type) + ", but block " + Hex(address) +
                            " has type " + std::to_string(block_[0]));
    } else {
      c_.log.Add(BlockPlace(address), orphan);
    }
  }

  // A hint of 0 is not checked. FreeChain may lie at or before the first group with a free entry,
  // but not after it: with firstFree_ 4090, ordinal 0 passes and 8180 is reported. SpaceChain need
  // only name a known map.
  void CheckHints() {
    if (f_.freeChain != 0) {
      if (maps_.count(f_.freeChain) == 0) {
        c_.log.Add("header", "FreeChain " + Hex(f_.freeChain) + " is not a space-map block");
      } else if (haveFree_ && AddressOrdinal(f_, f_.freeChain) > firstFree_) {
        c_.log.Add("header", "FreeChain " + Hex(f_.freeChain) +
                                 " passes over a group with a free block");
      }
    }
    if (f_.spaceChain != 0 && maps_.count(f_.spaceChain) == 0) {
      c_.log.Add("header", "SpaceChain " + Hex(f_.spaceChain) + " is not a space-map block");
    }
  }

  Context& c_;
  // Must stay declared before block_, whose size is taken from it during construction.
  const FileFacts& f_;
  RecordBook& records_;
  // Shared read buffer; each ReadBlock in this class overwrites it.
  std::vector<uint8_t> block_;
  std::unordered_set<uint32_t> maps_;
  // Addresses described by entries 1 and up, within EndOfFile, whatever type the entry gives.
  std::unordered_set<uint32_t> covered_;
  bool haveFree_ = false;
  uint32_t firstFree_ = 0;
};

}  // namespace

void CheckSpaceMaps(Context& context, RecordBook& records) {
  SpaceMapWalker(context, records).Walk();
}

}  // namespace velk::keyed::verify
