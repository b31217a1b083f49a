// Storing and freeing record images of keyed files, for both layouts: record
// slots of fixed-record files (the deleted-record chain, growth at the end of
// the file), records packed into the record blocks of map-based files (the
// candidate block, the space maps), in-place and moving rewrites, and the
// continuation pieces of long records. Key entries are not touched here.
//
// Images (formats in keyed/record_image.h): `image` points at a record image
// in memory, status byte, outside key (K bytes), data length (u16, bits 0..14
// used, bit 15 ignored) and data; it must hold at least K + 3 + its data
// length bytes (a fixed-record slot is written in full, zero after them).
// A data length beyond RL is error 108. In a map-based file the
// record is stored continued when the FileControl's `continuation` is not 0:
// bit 15 of its stored length is set and `continuation` follows the data.
//
// Every function runs inside an update of the file (BeginUpdate holds the
// header lock) on the thread that owns the file. Header fields changed
// (SpaceChain, EndOfFile, RecordCount) set `headerDirty`; changed blocks are
// marked dirty and set `blocksDirty`; EndUpdate writes them. On failure the
// error is raised; blocks changed before it stay dirty and are written with
// the rest (so a failure part-way may leave a record block compacted but the
// record not yet stored: callers check what can fail before they store).
//
// Locks: a fixed-record slot is written with WriteLocked (a slot locked by
// another handle or process is error 0); a map-based record is locked for the
// handle (LockRecord) before it is rewritten or freed, error 0 when another
// process holds it. A record newly placed in a record block is not locked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::store {
struct Channel;
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

// Fixed-record layout. Takes the head of the deleted-record chain, or the
// next slot of the record grid at or after EndOfFile (which moves past it),
// writes the P-byte image there and returns its address.
// Errors: 109 a chain head that is not a freed slot (short, not 0xFF, or a
// positive link) or not a slot of the file; 16 when the new slot would end
// beyond 0x7FFF0000; 2 when fewer than P bytes are written; 0, 15 and the
// C-runtime errors of the locked I/O; those of AllocateBlock/ReleaseBlock.
// A slot that cannot be written (error 0: another handle holds it locked)
// goes back where it was taken from: the chain head, or beyond EndOfFile.
uint32_t StoreNewFixed(store::FileControl& file, store::Channel& channel, const uint8_t* image);

// Fixed-record layout. Marks the slot at `address` freed (0xFF and the
// negated old chain head) and makes it the head of the deleted-record chain.
// Errors: 114 an address that is not a slot of the file; 2 when fewer than
// 5 bytes are written; 0, 15 and the C-runtime errors of WriteLocked.
void FreeFixedSlot(store::FileControl& file, store::Channel& channel, uint32_t address);

// Map-based layout. Places the image in a record block with room (the
// candidate block, else the first found by the space-map scan, else a new
// block) and returns the block's address with the slot number (1..255) in
// the low byte. Updates the block's space-map entry and `candidateBlock`.
// `channel` is not used (a new record is not locked); it keeps the shape of
// StoreNewFixed. Errors: those of ReadBlock (104 to 107, 117), AllocateBlock
// (16, 106) and SetMapEntry; 111 for a record block whose slot table
// contradicts its size.
uint32_t StoreNewMapped(store::FileControl& file, store::Channel& channel, const uint8_t* image);

// Map-based layout. Replaces the record at `address` with `image`: in place
// when the size is unchanged, shifting the block's lower records when it
// changes and still fits (the address stays), otherwise stored anew and
// then freed (the address returned differs; a store that fails, as with
// error 16, leaves the old record in place). Errors: 114 slot number 0 or beyond
// the slot count; 113 a slot offset that is negative, 0 or beyond B - 6; 111
// a slot table that does not fit the block, or a record lying outside the
// record area or running into the record above it; 106 a block that is not a record
// block; 0 when another process holds the record's lock; those of
// StoreNewMapped and ReadBlock.
uint32_t RewriteMapped(store::FileControl& file, store::Channel& channel, uint32_t address,
                       const uint8_t* image);

// Map-based layout. Takes the record at `address` out of its block (the
// records below it move up, the slot empties, trailing empty slots go);
// a block left without slots is released. Errors as RewriteMapped's first
// step (114, 113, 111, 106, 0) and those of ReleaseBlock and SetMapEntry.
void FreeMappedSlot(store::FileControl& file, store::Channel& channel, uint32_t address);

// Replaces the record at `address` in either layout and returns its address
// afterwards: RewriteMapped in map-based files, the P-byte image written over
// the slot in fixed-record files (fewer bytes written: error 2); nothing, and
// `address` returned, when RL is 0.
uint32_t RewriteRecord(store::FileControl& file, store::Channel& channel, uint32_t address,
                       const uint8_t* image);

// Stores the `length` bytes of `data` (the part of a long record after its
// main piece) as continuation pieces of at most RL bytes, the last one
// possibly shorter, each linked to the piece after it, and returns the
// address of the first piece; `continuation` is left at that address, ready
// for storing the main record. Every piece carries the main record's status
// byte (bit 7 set) and outside key, taken from the channel's copy buffer
// (recordCopy). Returns 0 and stores nothing when `length` is 0.
// Errors: 1 for a file that cannot hold long records (fixed-record layout,
// RL 0, or ExtraFlags bit 3 clear): long data is refused as a record longer
// than the record length is; 120 for a copy buffer shorter than K + 1 bytes;
// those of StoreNewMapped.
uint32_t StorePieces(store::FileControl& file, store::Channel& channel, const uint8_t* data, size_t length);

// Frees the record at `address` with all its continuation pieces (either the
// main record, or the first piece of an old record's continuation). In a
// map-based file with long records (ExtraFlags bit 3) the chain is learnt by
// loading `address` and then each piece in turn; a piece that fails to load,
// one met a second time, or a link to a record that is not a continuation
// piece ends the walk. The handle's record lock is kept while its own
// record is freed and set aside for any other, and restored afterwards; no
// lock taken on a piece is left behind. Clears the handle's currentRecord
// and foundRecord and leaves `continuation` 0; the loaded image is then no
// longer the record's (callers copy an image they still need). With
// `counted`, RecordCount (and the FileControl's recordCount) drops by one,
// never below 0. Nothing is freed when RL is 0.
// Errors: those of FreeFixedSlot and FreeMappedSlot, and LoadRecord's
// failure numbers (11, 108, 111, 112, 113) for `address` itself.
void FreeRecord(store::FileControl& file, store::Channel& channel, uint32_t address, bool counted);

}  // namespace velk::keyed
