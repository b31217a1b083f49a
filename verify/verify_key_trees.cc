/*
 * Walks one key tree depth first from its root slot, checking a block before going further down.
 * WalkKeyTree builds a TreeWalker, whose Walk validates and claims the root; VisitBlock checks a
 * block's header and entries, then recurses or hands over to VisitLeaf, which passes record
 * addresses to the visitor. Children are taken in entry order, so leaves come up in key order.
 * Problems go to the log in the shared context; those that keep part of the tree from being walked
 * also clear result_.complete, while order faults are logged and the walk goes on.
 */
#include "verify/verify_key_trees.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "verify/verify_bytes.h"
#include "verify/verify_geometry.h"

namespace velk::keyed::verify {
namespace {

// State for one walk of one key: leafLevel_ and previousLast_ carry over from leaf to leaf, so a
// walker serves a single call of Walk.
class TreeWalker {
 public:
  TreeWalker(Context& context, int key, LeafVisitor& visitor)
      : c_(context),
        key_(key),
        size_(static_cast<size_t>(context.facts.keys[static_cast<size_t>(key)].size)),
        entrySize_(size_ + keyblock::kEntryOverhead),
        visitor_(visitor) {}

  TreeWalk Walk() {
    const uint32_t root = c_.facts.roots[static_cast<size_t>(key_)];
    result_.complete = true;
    // A root of 0 is an empty tree: complete stays true with no leaf entries.
    if (root == 0) return result_;
    if (!IsBlockAddress(c_.facts, root)) {
      c_.log.Add("header", "root of key " + std::to_string(key_) + " is " + Hex(root) +
                               ", not a block address");
      result_.complete = false;
      return result_;
    }
    // Claiming before the descent is what ends cycles: a child pointer that leads back to the root
    // finds this claim.
    if (const BlockClaim* earlier = c_.claims.Claim(root, BlockUse::kKey, key_)) {
      c_.log.Add("header", "root of key " + std::to_string(key_) + " names block " + Hex(root) +
                               ", which is already " + DescribeClaim(*earlier));
      result_.complete = false;
      return result_;
    }
    VisitBlock(root, 0, nullptr, true);
    return result_;
  }

 private:
  // Key values are compared on their key bytes, then on their length bytes.
  // `a` and `b` point at a length byte followed by the key bytes.
  int Compare(const uint8_t* a, const uint8_t* b) const {
    // memcmp orders bytes as unsigned, so the end-of-file key, all 0xFF with length 0xFF, sorts
    // above every other key value.
    const int bytes = std::memcmp(a + 1, b + 1, size_);
    if (bytes != 0) return bytes;
    return static_cast<int>(a[0]) - static_cast<int>(b[0]);
  }

  bool IsEndOfFile(const uint8_t* entry) const {
    return entry[keyblock::kLengthByte] == keyblock::kEndOfFile &&
           AllBytesAre(entry + keyblock::kKeyBytes, size_, 0xFF);
  }

  void Fail() { result_.complete = false; }

  // `bound` points at the length byte of the parent's index entry, inside the parent's buffer,
  // which stays alive during the recursion; it is null for the root. `rightmost` is true only
  // along the last entries from the root down.
  void VisitBlock(uint32_t address, int level, const uint8_t* bound, bool rightmost) {
    const FileFacts& f = c_.facts;
    const std::string place = KeyBlockPlace(key_, address);
    std::vector<uint8_t> block(f.blockSize);
    if (c_.reader.ReadBlock(address, block.data()) != ReadStatus::kOk) {
      c_.log.Add(place, "cannot be read: " + c_.reader.lastFailure());
      return Fail();
    }
    if (block[0] != keyblock::kType) {
      c_.log.Add(place, "type " + std::to_string(block[0]) + " is not a key block");
      return Fail();
    }
    // The shift drops the type byte and leaves bytes 1..3 in place: FE 00 00 0A gives 0x00000A00.
    const uint32_t self = GetU32(block.data()) << 8;
    if (self != (address & 0xFFFFFF00u)) {
      c_.log.Add(place, "self-address reads " + Hex(self));
      return Fail();
    }
    const size_t count = GetU16(block.data() + keyblock::kCount);
    if (count == 0) {
      c_.log.Add(place, "holds no entries");
      return Fail();
    }
    // Must precede the arithmetic below, since `used` could otherwise pass the block end and
    // blockSize - used would wrap. With 1024-byte blocks and 10-byte keys, (1024 - 6) / 15 leaves
    // room for 67 entries.
    if (count * entrySize_ > f.blockSize - keyblock::kEntries) {
      c_.log.Add(place, "entry count " + std::to_string(count) + " exceeds the room for " +
                            std::to_string((f.blockSize - keyblock::kEntries) / entrySize_));
      return Fail();
    }
    const size_t used = keyblock::kEntries + count * entrySize_;
    if (!AllBytesAre(block.data() + used, f.blockSize - used, 0)) {
      c_.log.Add(place, "bytes after the last entry are not zero");
    }
    const uint8_t* first = block.data() + keyblock::kEntries;
    const uint8_t* last = first + (count - 1) * entrySize_;
    // The first pointer settles the kind of the block, and the loop below holds the other entries
    // to it.
    const bool leaf = GetS32(first) <= 0;
    if (level == 0 && count == 1) {
      c_.log.Add(place, "root holds a single entry (such a root collapses)");
    }

    for (size_t i = 0; i < count; ++i) {
      const uint8_t* entry = first + i * entrySize_;
      const std::string at = "entry " + std::to_string(i);
      const uint8_t length = entry[keyblock::kLengthByte];
      if ((GetS32(entry) > 0) == leaf) {
        c_.log.Add(place, at + " mixes child pointers and record pointers in one block");
        return Fail();
      }
      if (length == keyblock::kEndOfFile) {
        if (!IsEndOfFile(entry)) {
          c_.log.Add(place, at + " has length byte 0xFF but not the end-of-file key");
        }
      } else if (length > size_) {
        c_.log.Add(place, at + " length byte " + std::to_string(length) + " exceeds the key size " +
                              std::to_string(size_));
      }
      if (i > 0 && Compare(entry + keyblock::kLengthByte,
                           entry - entrySize_ + keyblock::kLengthByte) <= 0) {
        c_.log.Add(place, at + " is not above entry " + std::to_string(i - 1));
      }
    }
    const bool lastIsEnd = IsEndOfFile(last);
    if (rightmost && !lastIsEnd) {
      c_.log.Add(place, "last block of level " + std::to_string(level) +
                            " does not end with the end-of-file entry");
    } else if (!rightmost && lastIsEnd) {
      c_.log.Add(place, "end-of-file entry in a block that is not the last of its level");
    }
    // The index key is an upper limit that the child's highest entry may equal.
    if (bound != nullptr && Compare(last + keyblock::kLengthByte, bound) > 0) {
      c_.log.Add(place, "highest entry is above the index key that names this block");
    }

    if (leaf) {
      VisitLeaf(place, address, level, block.data(), count, lastIsEnd);
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* entry = first + i * entrySize_;
      const uint32_t child = static_cast<uint32_t>(GetS32(entry));
      const std::string at = "entry " + std::to_string(i);
      // Leaves the block rather than the entry, because all its children would sit at the same
      // level. This also bounds the recursion.
      if (level + 1 >= kMaxTreeDepth) {
        c_.log.Add(place, at + " leads below depth " + std::to_string(kMaxTreeDepth));
        return Fail();
      }
      if (!IsBlockAddress(f, child)) {
        c_.log.Add(place, at + " names " + Hex(child) + ", not a block address");
        Fail();
        continue;
      }
      if (const BlockClaim* earlier = c_.claims.Claim(child, BlockUse::kKey, key_)) {
        // path_ holds the ancestors without the current block, hence the separate test for child
        // == address. The test only chooses the message; an already claimed block is not entered
        // either way.
        if (std::find(path_.begin(), path_.end(), child) != path_.end() || child == address) {
          c_.log.Add(place, at + " points back up the path to block " + Hex(child));
        } else {
          c_.log.Add(place, at + " names block " + Hex(child) + ", which is already " +
                                DescribeClaim(*earlier));
        }
        Fail();
        continue;
      }
      path_.push_back(address);
      VisitBlock(child, level + 1, entry + keyblock::kLengthByte, rightmost && i + 1 == count);
      path_.pop_back();
    }
  }

  void VisitLeaf(const std::string& place, uint32_t address, int level, const uint8_t* block,
                 size_t count, bool lastIsEnd) {
    const uint8_t* first = block + keyblock::kEntries;
    const uint8_t* last = first + (count - 1) * entrySize_;
    if (leafLevel_ < 0) {
      leafLevel_ = level;
    } else if (level != leafLevel_) {
      c_.log.Add(place, "leaf at depth " + std::to_string(level + 1) + ", other leaves at depth " +
                            std::to_string(leafLevel_ + 1));
    }
    if (!previousLast_.empty() &&
        Compare(previousLast_.data(), first + keyblock::kLengthByte) >= 0) {
      c_.log.Add(place, "first entry is not above the last entry of the previous leaf");
    }
    // Copied because the block buffer dies with VisitBlock. The layout, length byte then key
    // bytes, is what Compare expects: 11 bytes for a 10-byte key.
    previousLast_.assign(last + keyblock::kLengthByte, last + keyblock::kLengthByte + 1 + size_);

    for (size_t i = 0; i < count; ++i) {
      const uint8_t* entry = first + i * entrySize_;
      const int32_t pointer = GetS32(entry);
      const std::string at = "entry " + std::to_string(i);
      if (i + 1 == count && lastIsEnd) {
        if (pointer != 0) {
          c_.log.Add(place, "end-of-file entry has pointer " + std::to_string(pointer) + ", not 0");
        }
        continue;
      }
      // Counted before the pointer is judged, so entries that name no record are included.
      ++result_.leafEntries;
      if (c_.facts.recordLength == 0) {
        if (pointer != 0) {
          c_.log.Add(place, at + " names a record in a file without record data");
        }
        continue;
      }
      if (pointer == 0) {
        c_.log.Add(place, at + " names no record");
        continue;
      }
      // Widening first keeps the negation of INT32_MIN defined; -4611 becomes record 0x00001203.
      const uint32_t record = static_cast<uint32_t>(-static_cast<int64_t>(pointer));
      visitor_.Visit(key_, entry, record, address, static_cast<int>(i));
    }
  }

  Context& c_;
  int key_;
  size_t size_;
  size_t entrySize_;
  LeafVisitor& visitor_;
  TreeWalk result_;
  std::vector<uint32_t> path_;
  int leafLevel_ = -1;
  std::vector<uint8_t> previousLast_;
};

}  // namespace

TreeWalk WalkKeyTree(Context& context, int key, LeafVisitor& visitor) {
  return TreeWalker(context, key, visitor).Walk();
}

}  // namespace velk::keyed::verify
