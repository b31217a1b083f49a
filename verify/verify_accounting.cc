/*
 * Settles the record book once the trees, chains and grid have been walked. It relies on the
 * reference counts and record kinds those walks left behind: live records without a key 0 entry
 * are reported, continuation chains are followed to count the references to each piece, and pieces
 * left at zero are reported. Entry counts are then compared with RecordCount, and alternate key
 * values are rebuilt from the record images to find missing entries. Conclusions about missing
 * entries are drawn only for keys whose walk was complete.
 */
#include "verify/verify_accounting.h"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace velk::keyed::verify {
namespace {

// Follows the continuation chain of the live record at `main`.
void FollowPieces(Context& c, RecordBook& records, uint32_t main, const RecordInfo& first) {
  // keyBytes spans the status byte and the outside key. With a key length of 8 it is 9, and bytes
  // 1 to 8 are compared; with a key length of 0 the compared range is empty.
  std::vector<uint8_t> mainImage;
  std::vector<uint8_t> pieceImage;
  const bool haveMain = records.ReadImage(main, &mainImage);
  const size_t keyBytes = 1 + static_cast<size_t>(c.facts.keyLength);
  std::unordered_set<uint32_t> seen;
  uint32_t from = main;
  for (uint32_t next = first.continuation; next != 0;) {
    const std::string place = RecordPlace(from);
    // Tested before the reference count, so a chain that returns to its own piece is reported as a
    // loop and not as a piece held by another chain. It also bounds the walk.
    if (!seen.insert(next).second) {
      c.log.Add(place, "continuation chain loops back to " + Hex(next));
      return;
    }
    RecordInfo& piece = records.Check(next);
    if (piece.kind != RecordKind::kPiece) {
      if (piece.kind == RecordKind::kUnreadable || piece.kind == RecordKind::kInBadBlock) return;
      c.log.Add(place, "continuation names " + Hex(next) + ", which is not a continuation piece" +
                           (piece.why.empty() ? std::string() : ": " + piece.why));
      return;
    }
    // The count stays in the book across calls, which is how a piece shared by two records is
    // noticed when the second chain reaches it.
    if (++piece.pieceRefs > 1) {
      c.log.Add(place, "continuation names piece " + Hex(next) + ", which another chain holds");
      return;
    }
    if (piece.status != (first.status | image::kPieceBit)) {
      c.log.Add(RecordPlace(next), "status byte does not match its main record " + Hex(main));
    } else if (haveMain && records.ReadImage(next, &pieceImage) &&
               (pieceImage.size() < keyBytes || mainImage.size() < keyBytes ||
                !std::equal(mainImage.begin() + 1, mainImage.begin() + keyBytes,
                            pieceImage.begin() + 1))) {
      c.log.Add(RecordPlace(next), "outside key differs from its main record " + Hex(main));
    }
    from = next;
    next = piece.continuation;
  }
}

// Every live record whose value of a (completely walked) alternate key is
// not empty must have an entry in that key.
void CheckAlternateEntries(Context& c, RecordBook& records, const std::vector<TreeWalk>& walks,
                           const KeyEntryChecker& entries, const KeyRebuilder& rebuilder) {
  std::vector<uint8_t> image;
  std::vector<uint32_t> live;
  // Addresses are gathered first, so the book is not being iterated while images are read through
  // it.
  for (const auto& [address, info] : records.all()) {
    if (info.kind == RecordKind::kMain) live.push_back(address);
  }
  for (uint32_t address : live) {
    bool haveImage = false;
    for (size_t k = 1; k < walks.size(); ++k) {
      // In a tree that was only partly walked, the missing entry may lie in the part not seen.
      if (!walks[k].complete) continue;
      // The image is read at most once per record, and only when some alternate key was walked
      // completely. If it cannot be read, the record is passed over for all keys.
      if (!haveImage && !records.ReadImage(address, &image)) break;
      haveImage = true;
      int sequenceAt = -1;
      const std::vector<uint8_t> value =
          rebuilder.Build(static_cast<int>(k), image, address, &sequenceAt);
      // The first byte is the length of the value, so 0 means empty and needs no entry. Build must
      // return at least that byte.
      if (value[0] != 0 && !entries.Names(static_cast<int>(k), address)) {
        c.log.Add(RecordPlace(address), "has no entry in key " + std::to_string(k));
      }
    }
  }
}

}  // namespace

void CheckRecordAccounting(Context& c, RecordBook& records, const std::vector<TreeWalk>& walks,
                           const KeyEntryChecker& entries, const KeyRebuilder& rebuilder) {
  const FileFacts& f = c.facts;
  const bool key0Complete = !walks.empty() && walks[0].complete;
  if (f.recordLength > 0) {
    std::vector<uint32_t> continued;
    for (const auto& [address, info] : records.all()) {
      if (info.kind != RecordKind::kMain) continue;
      if (key0Complete && info.key0Refs == 0) {
        c.log.Add(RecordPlace(address), "live record is not entered in key 0");
      }
      if (info.continuation != 0) continued.push_back(address);
    }
    // Following a chain may enter pieces into the book, so not while iterating it.
    std::sort(continued.begin(), continued.end());
    for (uint32_t address : continued) {
      // Copied, because following the chain may add entries to the book.
      const RecordInfo main = records.Check(address);
      FollowPieces(c, records, address, main);
    }
    // Runs after all chains have been followed. A chain broken off early leaves its later pieces
    // at zero, so those already in the book are reported here too.
    for (auto& [address, info] : records.all()) {
      if (info.kind == RecordKind::kPiece && info.pieceRefs == 0) {
        c.log.Add(RecordPlace(address), "continuation piece lies on no record's chain");
      }
    }
  }
  for (size_t k = 0; k < walks.size(); ++k) {
    if (!walks[k].complete) continue;
    const int64_t count = walks[k].leafEntries;
    // Key 0 must match exactly, while alternate keys may omit empty values. With RecordCount 100,
    // 90 entries in key 1 pass and 101 are reported.
    if (k == 0 && count != f.recordCount) {
      c.log.Add("header", "RecordCount " + std::to_string(f.recordCount) + ", but key 0 holds " +
                              std::to_string(count) + " entries");
    } else if (k > 0 && count > f.recordCount) {
      c.log.Add("header", "RecordCount " + std::to_string(f.recordCount) + ", but key " +
                              std::to_string(k) + " holds " + std::to_string(count) + " entries");
    }
  }
  if (f.recordLength > 0 && rebuilder.available()) {
    CheckAlternateEntries(c, records, walks, entries, rebuilder);
  }
}

}  // namespace velk::keyed::verify
