// Record images and record addresses of keyed files, in both layouts.
//
// Sizes: RL = RecordLength (0 for a keys-only file), K = KeyLength (the key
// kept outside the data), P = storedRecordSize = max(5, RL + K + 3), B the
// block size.
//
// Record image (P bytes in memory; big-endian):
//   0          status: the length of the outside key (0..K); 0xFF marks a
//              deleted fixed-record slot; bit 7 on any other value marks a
//              continuation piece of a long record
//   1..K       the outside key, zero-padded
//   K+1..K+2   data length, u16; with long records (ExtraFlags bit 3) bit 15
//              marks a record continued in another piece
//   K+3..      the data; zero up to P in memory
//   after it   map-based files, bit 15 set: the address of the next piece, u32
//
// Fixed-record layout (FileFlags bit 0 clear): record n is the P-byte slot
// at file offset 512 + B + n x P, and that offset is its address. A freed
// slot holds 0xFF, then the negated address of the next freed slot (s32).
//
// Map-based layout (FileFlags bit 0 set): records live in record blocks; an
// address is the block's address with the slot number (1..255) in its low
// byte, and record number n names address n + 512.
//
// Record block (block type 0x80), B bytes, big-endian (the slotted layout
// that directory blocks share):
//   0          type 0x80
//   1..4       self-address
//   5          slot count, at most 255
//   6..7       free bytes between the slot table and the lowest record, u16
//   6+2s..7+2s offset of the record in slot s (1..slot count), s16, counted
//              from byte 6; 0 = empty slot
//   ..B-1      the stored records, packed downward from the block's end
// A stored record is K + 3 + data length bytes, plus 4 when continued.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::store {
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

inline constexpr size_t kImageStatus = 0;
inline constexpr size_t kImageOutsideKey = 1;
inline constexpr size_t kImagePrefix = 3;  // status and data length, besides K
inline constexpr size_t kContinuationSize = 4;
inline constexpr uint8_t kDeletedSlot = 0xFF;
inline constexpr uint8_t kContinuationPiece = 0x80;
inline constexpr uint16_t kContinued = 0x8000;
inline constexpr uint16_t kLengthBits = 0x7FFF;
inline constexpr size_t kMinimumStoredRecordSize = 5;

inline constexpr size_t kRecordSlotCount = 5;
inline constexpr size_t kRecordFreeBytes = 6;
inline constexpr size_t kRecordSlotBase = 6;  // slot offsets and record offsets count from here
inline constexpr uint32_t kSlotMask = 0xFF;
static_assert(kRecordSlotBase + 2 * 255 + 2 <= 1024, "slot 255 lies inside every block size");

inline constexpr uint32_t kFirstBlockAddress = 512;
inline constexpr uint8_t kExtraLongRecords = 0x08;  // ExtraFlags bit 3

// Layout and sizes of an open keyed file.
bool IsMapBased(const store::FileControl& file);
bool HasLongRecords(const store::FileControl& file);
uint32_t StoredRecordSize(const store::FileControl& file);  // P
uint32_t OutsideKeyLength(const store::FileControl& file);  // K

// Record numbers and addresses. RecordNumberOf: fixed-record layout
// (A - 512 - B) / P, map-based A - 512. AddressOfRecordNumber: the inverse;
// computed in 64 bits, since a number near 2^31 names no 32-bit address.
int64_t RecordNumberOf(const store::FileControl& file, uint32_t address);
uint64_t AddressOfRecordNumber(const store::FileControl& file, uint32_t number);

// Whether a loaded image is a live record: not a deleted slot, not empty
// (status or data length not 0), a status no longer than K (so no
// continuation piece), a data length without bit 15 and at most RL.
bool IsLiveRecord(const store::FileControl& file, const uint8_t* image);

}  // namespace velk::keyed
