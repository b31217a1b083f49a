// The directory of a keyed file: a doubly linked chain of directory records
// (layout in directory_record.h) anchored at the header's DirectoryHead, in
// directory blocks with the slotted layout (slotted_block.h). It holds the key
// names, the password entry and the data dictionary.
//
// Positions: the record at DirectoryHead is position 0; next links give
// 1, 2, ...; previous links from the head give -1, -2, .... Every walk along
// the chain remembers the records it has passed: a link back to one of them
// (a loop) is error 111, so a damaged chain ends in an error, never a hang.
//
// The functions that read or change the chain run inside an update of the
// file (the header lock is held; BeginUpdate is called where missing) on the
// thread that owns the file; changes go through the block cache (blocksDirty,
// headerDirty) and reach the disk at the end of the update. Record errors:
// 114 for an address with slot 0, a slot above the block's slot count, or a
// block outside a single-file keyed file; 111 for a bad slot offset, a
// record area that contradicts its block, or a loop; and those of ReadBlock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "store/block_buffer.h"
#include "store/directory_record.h"

namespace velk::store {

struct FileControl;

// One directory record, located in its block. `block` is valid until the
// next ReadBlock of the file.
struct DirectoryRecordRef {
  BlockBuffer* block = nullptr;
  DirectoryRecordPlace place;
  const uint8_t* entry() const { return block->data.data() + place.start + kRecordEntry; }
  size_t entryLength() const { return place.length - kRecordEntry; }
};

// The record at `address`. Errors: the record errors above.
DirectoryRecordRef ReadRecordAt(FileControl& file, uint32_t address);

// Takes the record at `address` out of its block (`block`, read by
// ReadRecordAt); a block left without records is released.
void RemoveRecordFromBlock(FileControl& file, uint32_t address, BlockBuffer& block);

// One record of the chain.
struct DirectoryEntry {
  int32_t position = 0;
  std::vector<uint8_t> entry;
};

// Every record of the chain with its position: 0, 1, 2, ... along next links,
// then -1, -2, ... along previous links. Empty without a directory.
std::vector<DirectoryEntry> ReadDirectory(FileControl& file);

// Makes `entry` the record at `position`: replaces the record there (in
// place when the length is unchanged, else moved, possibly to another
// block, with its neighbours re-linked), or appends a record when `position`
// is exactly one past either end of the chain. Position 0 of a file without
// a directory creates it. Errors: 2 for any other position (also any
// position but 0 without a directory); 46 for an entry that does not fit an
// empty directory block (more than B - 20 bytes); the record errors; those
// of AllocateBlock.
void PutDirectoryRecord(FileControl& file, int32_t position, const uint8_t* entry, size_t length);

// Item `n` (1-based; item 1 is the entry's name item) of an entry made of
// one-byte length-prefixed items: copies it into `buffer` and returns its
// length; -1 when the entry has fewer items (or the item runs past the
// entry's end); -2 when the item is longer than `limit`, after copying
// exactly `limit` bytes.
int GetItem(const uint8_t* entry, size_t length, int n, uint8_t* buffer, size_t limit);

// Sets the in-memory name of key `key`; an empty name removes it.
void SetKeyNameEntry(FileControl& file, int32_t key, std::string_view name);

// Writes or replaces the key name entry of `key` (0..999) in the directory,
// creating the directory's head record first when there is none, and sets
// the in-memory name when it is 1..127 bytes. An empty name writes nothing
// (the in-memory name is removed). Runs as one operation (StartOperation,
// BeginUpdate ... EndUpdate). Errors: 80 for a key number outside 0..999;
// 46 for a name longer than 255 bytes; those of PutDirectoryRecord.
void DefineKeyName(FileControl& file, int32_t key, std::string_view name);

// Builds the directory lists of `file` from the chain (at open and after a
// creation): key names from the key name entries at positive positions; the
// data dictionary lists and the password state (directory_lists.h), the
// password entry checked against the file's CreationStamp; every record of
// both directions is read and checked. Takes the header lock when the file
// has a directory (the caller ends the update). Nothing is changed on
// failure. Errors: the record errors; 61 for a password entry whose check
// value does not match; 81 for a layout entry without a name or a field
// string that outgrows its limit.
void LoadDirectory(FileControl& file);

}  // namespace velk::store
