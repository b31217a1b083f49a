/*
 * Reads and checks records by address and caches what it finds, so a fault in an image is logged
 * once. Check is the way in: it answers from records_, or runs CheckFixed for one slot of a
 * fixed-record file, or CheckMapped, which has RecordBlock check a whole block and enter all its
 * records at once. ParseImage judges the bytes in both cases. ReadImage fetches the bytes again
 * afterwards, and for map-based files depends on the slot table RecordBlock left in blocks_.
 */
#include "verify/verify_records.h"

#include "verify/verify_bytes.h"
#include "verify/verify_geometry.h"

namespace velk::keyed::verify {
namespace {

constexpr uint8_t kRecordBlockType = 0x80;

}  // namespace

// Returns K + 3 + data length, plus 4 for a link: K = 4 with 10 continued data bytes gives 21. A
// return of 0 means a fault, with *why set.
uint32_t RecordBook::ParseImage(const uint8_t* bytes, uint32_t available, RecordInfo* info,
                                std::string* why) const {
  const FileFacts& f = c_.facts;
  const uint32_t k = static_cast<uint32_t>(f.keyLength);
  if (available < k + 3) {
    *why = "record shorter than its " + std::to_string(k + 3) + "-byte prefix";
    return 0;
  }
  const uint8_t status = bytes[image::kStatus];
  const bool piece = (status & image::kPieceBit) != 0;
  if (piece && !f.mapped) {
    *why = "status byte " + std::to_string(status) + " is not an outside key length";
    return 0;
  }
  if (piece && !f.longRecords) {
    *why = "continuation piece in a file without long records";
    return 0;
  }
  const uint32_t keyLength = status & 0x7F;
  if (keyLength > k) {
    *why = "outside key length " + std::to_string(keyLength) + " exceeds KeyLength " +
           std::to_string(k);
    return 0;
  }
  const uint16_t raw = GetU16(bytes + k + 1);
  const bool continued = (raw & image::kContinued) != 0;
  if (continued && !f.longRecords) {
    *why = "data length field " + std::to_string(raw) + " is negative";
    return 0;
  }
  const uint32_t length = raw & 0x7FFFu;
  if (length > static_cast<uint32_t>(f.recordLength)) {
    *why = "data length " + std::to_string(length) + " exceeds RecordLength " +
           std::to_string(f.recordLength);
    return 0;
  }
  const uint32_t size = k + 3 + length + (continued ? 4 : 0);
  // Must come before the link is read, which lies at the very end of the image.
  if (size > available) {
    *why = "record of " + std::to_string(size) + " bytes cut short at " + std::to_string(available);
    return 0;
  }
  info->status = status;
  info->dataLength = static_cast<uint16_t>(length);
  info->continuation = continued ? GetU32(bytes + k + 3 + length) : 0;
  if (continued && info->continuation == 0) {
    *why = "continued record without the address of its next piece";
    return 0;
  }
  info->kind = piece ? RecordKind::kPiece : RecordKind::kMain;
  return size;
}

// The reference stays valid as more records are added, because std::map does not move its
// elements. Addresses that name nothing are cached too, as kNone with the reason.
RecordInfo& RecordBook::Check(uint32_t address) {
  const auto found = records_.find(address);
  if (found != records_.end()) return found->second;
  RecordInfo info;
  if (c_.facts.mapped) {
    CheckMapped(address, &info);
    // Checking the block may have entered this very record.
    const auto entered = records_.find(address);
    if (entered != records_.end()) return entered->second;
  } else {
    CheckFixed(address, &info);
  }
  return records_.emplace(address, std::move(info)).first->second;
}

void RecordBook::CheckFixed(uint32_t address, RecordInfo* info) {
  const FileFacts& f = c_.facts;
  if (!IsGridSlot(f, address)) {
    info->why = "not a slot of the fixed-record grid";
    return;
  }
  // Summed in 64 bits so that an address near the top of the range cannot wrap below EndOfFile.
  if (static_cast<uint64_t>(address) + f.storedSize > f.endOfFile) {
    info->why = "beyond EndOfFile " + Hex(f.endOfFile);
    return;
  }
  scratch_.resize(f.storedSize);
  if (c_.reader.ReadMain(address, scratch_.data(), f.storedSize) != ReadStatus::kOk) {
    info->kind = RecordKind::kUnreadable;
    c_.log.Add(RecordPlace(address), "cannot be read: " + c_.reader.lastFailure());
    return;
  }
  // Tested before ParseImage, which would take 0xFF for a continuation piece and report a fault.
  if (scratch_[image::kStatus] == image::kDeleted) {
    info->kind = RecordKind::kDeleted;
    info->deletedLink = GetS32(scratch_.data() + 1);
    return;
  }
  std::string why;
  if (ParseImage(scratch_.data(), f.storedSize, info, &why) == 0) {
    info->kind = RecordKind::kUnreadable;
    c_.log.Add(RecordPlace(address), why);
  }
}

void RecordBook::CheckMapped(uint32_t address, RecordInfo* info) {
  // The low byte is the slot, the rest the block: 0x1203 is slot 3 of block 0x1200.
  const uint32_t slot = address & 0xFF;
  if (slot == 0) {
    info->why = "slot 0 of block " + Hex(address);
    return;
  }
  std::string why;
  const SlotTable* table = RecordBlock(address - slot, &why);
  if (table == nullptr) {
    // An empty reason means that RecordBlock has already logged the fault, so the record is only
    // marked.
    if (why.empty()) {
      info->kind = RecordKind::kInBadBlock;
    } else {
      info->why = why;
    }
    return;
  }
  if (slot > static_cast<uint32_t>(table->slotCount)) {
    info->why = "slot " + std::to_string(slot) + " beyond the slot count " +
                std::to_string(table->slotCount) + " of block " + Hex(address - slot);
  } else {
    // Also reached for a slot in use; Check then finds the entry RecordBlock made and drops this
    // text.
    info->why = "empty slot " + std::to_string(slot) + " of block " + Hex(address - slot);
  }
}

// *why must come in empty: on a first visit a logged fault leaves it untouched. The returned
// pointer stays valid, since unordered_map keeps its elements in place when it rehashes.
const SlotTable* RecordBook::RecordBlock(uint32_t block, std::string* why) {
  const auto found = blocks_.find(block);
  if (found != blocks_.end()) {
    *why = found->second.why;
    return found->second.readable ? &found->second.table : nullptr;
  }
  // Entered before any check, so each failure below is remembered as not readable and the block is
  // not read or reported again.
  BlockState& state = blocks_[block];
  const FileFacts& f = c_.facts;
  const std::string place = "record block " + Hex(block);
  BlockPlaceInSegment where;
  if (!DecodeMappedBlock(f, block, &where)) {
    state.why = "block " + Hex(block) + " is not a block address";
  } else if (where.index % f.mapEntries == 0) {
    state.why = "block " + Hex(block) + " is a space-map position";
  }
  if (!state.why.empty()) {
    *why = state.why;
    return nullptr;
  }
  std::vector<uint8_t> bytes(f.blockSize);
  if (c_.reader.ReadBlock(block, bytes.data()) != ReadStatus::kOk) {
    c_.log.Add(place, "cannot be read: " + c_.reader.lastFailure());
    return nullptr;
  }
  if (bytes[0] != kRecordBlockType) {
    state.why = "block " + Hex(block) + " is not a record block (type " + std::to_string(bytes[0]) +
                ")";
    *why = state.why;
    return nullptr;
  }
  if (GetU32(bytes.data() + 1) != block) {
    c_.log.Add(place, "self-address reads " + Hex(GetU32(bytes.data() + 1)));
    return nullptr;
  }
  // A double claim is logged but does not stop the check, so the block's records can still be
  // entered.
  if (const BlockClaim* earlier = c_.claims.Claim(block, BlockUse::kRecord)) {
    c_.log.Add(place, "is also " + DescribeClaim(*earlier));
  }
  std::map<uint32_t, RecordInfo> foundRecords;
  // Passed to CheckSlotTable, with offsets counted from slotted::kBase. Keeping each parsed image
  // by offset spares a second parse when the slots are entered.
  const RecordSizer sizer = [&](uint32_t offset, uint32_t end, std::string* fault) -> uint32_t {
    RecordInfo info;
    const uint32_t size = ParseImage(bytes.data() + slotted::kBase + offset, end - offset, &info,
                                     fault);
    if (size != 0) foundRecords.emplace(offset, info);
    return size;
  };
  std::string problem;
  // On a fault nothing from foundRecords is entered, so slots 1 and up of the block come out as
  // kInBadBlock.
  if (!CheckSlotTable(bytes.data(), f.blockSize, sizer, &state.table, &problem)) {
    c_.log.Add(place, problem);
    return nullptr;
  }
  for (int s = 1; s <= state.table.slotCount; ++s) {
    const uint16_t offset = state.table.offsets[static_cast<size_t>(s)];
    if (offset == 0) continue;
    records_.emplace(block | static_cast<uint32_t>(s), foundRecords[offset]);
  }
  state.readable = true;
  return &state.table;
}

bool RecordBook::ReadImage(uint32_t address, std::vector<uint8_t>* bytes) {
  const FileFacts& f = c_.facts;
  if (!f.mapped) {
    bytes->resize(f.storedSize);
    if (c_.reader.ReadMain(address, bytes->data(), f.storedSize) != ReadStatus::kOk) return false;
    // A slot may be longer than its image, so the buffer is cut to K + 3 + data length: 17 for K =
    // 4 and 10 data bytes.
    const uint32_t size = static_cast<uint32_t>(f.keyLength) + 3 +
                          (GetU16(bytes->data() + f.keyLength + 1) & 0x7FFFu);
    if (size > f.storedSize) return false;
    bytes->resize(size);
    return true;
  }
  const uint32_t slot = address & 0xFF;
  const auto state = blocks_.find(address - slot);
  if (slot == 0 || state == blocks_.end() || !state->second.readable) return false;
  const SlotTable& table = state->second.table;
  if (slot > static_cast<uint32_t>(table.slotCount) || table.offsets[slot] == 0) return false;
  std::vector<uint8_t> block(f.blockSize);
  if (c_.reader.ReadBlock(address - slot, block.data()) != ReadStatus::kOk) return false;
  const size_t start = slotted::kBase + table.offsets[slot];
  bytes->assign(block.begin() + static_cast<std::ptrdiff_t>(start),
                block.begin() + static_cast<std::ptrdiff_t>(start + table.sizes[slot]));
  return true;
}

}  // namespace velk::keyed::verify
