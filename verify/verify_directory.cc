/*
 * Walks the directory chain outward from its head, first along the next links and then along the
 * previous links, with one set of visited addresses for both directions. Records are reached
 * through a cache of block images; a block is claimed, read and checked once, on first use, and
 * its used slots are noted. When both walks have ended, the noted slots are compared with the
 * visited set, which exposes records that lie in a reached block but on no link.
 */
#include "verify/verify_directory.h"

#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "verify/verify_bytes.h"
#include "verify/verify_geometry.h"
#include "verify/verify_slotted_block.h"

namespace velk::keyed::verify {
namespace {

struct DirectoryRecord {
  uint32_t next = 0;
  uint32_t previous = 0;
  std::vector<uint8_t> entry;
};

class DirectoryWalker {
 public:
  explicit DirectoryWalker(Context& context) : c_(context), f_(context.facts) {}

  void Walk() {
    const uint32_t head = f_.directoryHead;
    if (head == 0) return;
    DirectoryRecord headRecord;
    // Without a readable head there is no chain to follow, so the search for unlinked records is
    // skipped as well.
    if (!Read(head, "header: DirectoryHead", &headRecord)) return;
    visited_.insert(head);
    CheckEntry(head, headRecord, true);
    Follow(head, headRecord.next, true);
    Follow(head, headRecord.previous, false);
    // Only blocks that some link led to are known here. If a walk stopped early, the records
    // beyond the break that share these blocks are reported too.
    for (const auto& [block, slots] : blocks_) {
      for (uint32_t slot : slots) {
        if (visited_.count(block | slot) == 0) {
          c_.log.Add("directory record " + Hex(block | slot), "is not on the directory chain");
        }
      }
    }
  }

 private:
  // Follows next links (forward) or previous links from `from`, checking
  // each link against the link back.
  void Follow(uint32_t from, uint32_t address, bool forward) {
    while (address != 0) {
      const std::string place = "directory record " + Hex(from);
      // The set is shared by both directions and already holds the head. A chain closed into a
      // ring, whose last next link names the head, is therefore reported as a loop, and every walk
      // ends.
      if (!visited_.insert(address).second) {
        c_.log.Add(place, std::string(forward ? "next" : "previous") +
                              " link loops back to " + Hex(address));
        return;
      }
      DirectoryRecord record;
      if (!Read(address, place + (forward ? ": next link" : ": previous link"), &record)) return;
      const uint32_t back = forward ? record.previous : record.next;
      // A wrong link back is reported but does not stop the walk, so the rest of the chain is
      // still checked.
      if (back != from) {
        c_.log.Add("directory record " + Hex(address),
                   std::string(forward ? "previous" : "next") + " link reads " + Hex(back) +
                       ", not " + Hex(from) + " that links to it");
      }
      CheckEntry(address, record, false);
      from = address;
      address = forward ? record.next : record.previous;
    }
  }

  void CheckEntry(uint32_t address, const DirectoryRecord& record, bool head) {
    const std::string place = "directory record " + Hex(address);
    const std::vector<uint8_t>& e = record.entry;
    // The name item needs its length byte and that many bytes more: with a length of 8 the entry
    // must hold at least 9. Passing this test also keeps the comparison with the header name
    // inside the entry.
    if (e.empty() || 1 + static_cast<size_t>(e[0]) > e.size()) {
      c_.log.Add(place, "entry does not begin with a name item");
      return;
    }
    if (head && (e[0] != 8 || std::memcmp(e.data() + 1, "<header>", 8) != 0)) {
      c_.log.Add(place, "head record does not hold the \"<header>\" entry");
    }
  }

  // Reads the record at `address`; `place` names the link that led here.
  bool Read(uint32_t address, const std::string& place, DirectoryRecord* record) {
    // The low byte is the slot and the rest is the block: 0x1203 means slot 3 of block 0x1200.
    // Slot 0 is not a record, so a bare block address is refused.
    const uint32_t slot = address & 0xFF;
    const uint32_t block = address - slot;
    if (slot == 0 || !IsBlockAddress(f_, block)) {
      c_.log.Add(place, "names " + Hex(address) + ", not a directory record address");
      return false;
    }
    const std::vector<uint8_t>* bytes = Block(block);
    if (bytes == nullptr) return false;  // reported
    // A slot number above the count is treated like an empty slot, which keeps stray bytes behind
    // the table from being read as an offset.
    const uint32_t count = (*bytes)[slotted::kSlotCount];
    const uint32_t offset =
        slot <= count ? GetU16(bytes->data() + slotted::kBase + 2 * static_cast<size_t>(slot)) : 0;
    if (offset == 0) {
      c_.log.Add(place, "names " + Hex(address) + ", an empty slot of directory block " +
                            Hex(block));
      return false;
    }
    // The slot table check bounded the record inside the block.
    const uint8_t* at = bytes->data() + slotted::kBase + offset;
    record->next = GetU32(at + dirrecord::kNext);
    record->previous = GetU32(at + dirrecord::kPrevious);
    const uint16_t length = GetU16(at + dirrecord::kLength);
    // The length includes the record's own 10 bytes: a length of 30 gives an entry of 20. The
    // sizer in Block refused lengths below 10, so the range cannot run backwards.
    record->entry.assign(at + dirrecord::kEntry, at + length);
    return true;
  }

  // The checked image of directory block `block`, read and claimed on first
  // use; null when it is not a sound directory block (reported once).
  const std::vector<uint8_t>* Block(uint32_t block) {
    const auto found = images_.find(block);
    if (found != images_.end()) return found->second.empty() ? nullptr : &found->second;
    // The empty image is entered before the checks. If one of them fails it stays empty, and later
    // links to the block get null without a second report.
    std::vector<uint8_t>& bytes = images_[block];
    const std::string place = "directory block " + Hex(block);
    if (const BlockClaim* earlier = c_.claims.Claim(block, BlockUse::kDirectory)) {
      c_.log.Add(place, "is also " + DescribeClaim(*earlier));
      return nullptr;
    }
    std::vector<uint8_t> image(f_.blockSize);
    if (c_.reader.ReadBlock(block, image.data()) != ReadStatus::kOk) {
      c_.log.Add(place, "cannot be read: " + c_.reader.lastFailure());
      return nullptr;
    }
    if (image[0] != dirrecord::kBlockType) {
      c_.log.Add(place, "type " + std::to_string(image[0]) + " is not a directory block");
      return nullptr;
    }
    if (GetU32(image.data() + 1) != block) {
      c_.log.Add(place, "self-address reads " + Hex(GetU32(image.data() + 1)));
      return nullptr;
    }
    const RecordSizer sizer = [&](uint32_t offset, uint32_t end, std::string* why) -> uint32_t {
      // Tested before the length field is read, since fewer than 10 bytes would not hold the whole
      // field. A size of 0 tells the slot table check that the record is bad, with the reason in
      // why.
      if (end - offset < dirrecord::kEntry) {
        *why = "record shorter than its 10-byte links and length";
        return 0;
      }
      const uint32_t length = GetU16(image.data() + slotted::kBase + offset + dirrecord::kLength);
      if (length < dirrecord::kEntry) {
        *why = "length " + std::to_string(length) + " is shorter than the record's own fields";
        return 0;
      }
      return length;
    };
    SlotTable table;
    std::string problem;
    if (!CheckSlotTable(image.data(), f_.blockSize, sizer, &table, &problem)) {
      c_.log.Add(place, problem);
      return nullptr;
    }
    // Filled only after every check has passed, so the final search for unlinked records never
    // reports slots of a block that was refused.
    std::vector<uint32_t>& slots = blocks_[block];
    for (int s = 1; s <= table.slotCount; ++s) {
      if (table.offsets[static_cast<size_t>(s)] != 0) slots.push_back(static_cast<uint32_t>(s));
    }
    // Moving the image into the cache marks the block as usable. The returned pointer stays valid
    // as more blocks are added, because unordered_map does not move its elements.
    bytes = std::move(image);
    return &bytes;
  }

  Context& c_;
  const FileFacts& f_;
  std::unordered_set<uint32_t> visited_;
  std::unordered_map<uint32_t, std::vector<uint8_t>> images_;  // empty: unusable
  std::map<uint32_t, std::vector<uint32_t>> blocks_;  // sound blocks: used slots
};

}  // namespace

void CheckDirectory(Context& context) { DirectoryWalker(context).Walk(); }

}  // namespace velk::keyed::verify
