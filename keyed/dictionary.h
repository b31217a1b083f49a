// Positional access to the directory chain of a local keyed file, which
// holds the embedded data dictionary: read, write (replace or append) and
// remove the entry at a position. Entries are opaque byte strings here; their
// formats are the directory's (store/directory_record.h,
// store/directory_lists.h, store/password_entry.h).
//
// Positions: the record at DirectoryHead is 0; next links give 1, 2, ...;
// previous links from the head give -1, -2, ....
//
// Each function runs as one update of the file (StartOperation, BeginUpdate
// ... EndUpdate) on a FileControl owned by the calling thread. A walk that
// meets a record twice (the links loop) is error 111.
// Record errors of every function: 114 for an address with slot 0 or a slot
// above the block's slot count, 111 for a bad slot offset; and those of
// reading blocks and of the update protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk::store {
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

// The entry bytes of the record at `position`. Errors: 11 when the position
// is not in the chain (or the file has no directory).
std::vector<uint8_t> DictionaryRead(store::FileControl& file, int32_t position);

// Makes `entry` the record at `position`: replaces the record there (its
// address kept when the length is unchanged, else moved with its neighbours
// re-linked, DirectoryHead following for position 0), or appends a record
// when the position is exactly one beyond either end of the chain; position
// 0 of a file without directory creates it. Errors: 2 for any other position
// (any but 0 without a directory); 46 for an entry too long for a directory
// block; those of the allocator.
void DictionaryWrite(store::FileControl& file, int32_t position, const uint8_t* entry, size_t length);

// Takes the record at `position` out of the chain, linking its neighbours to
// each other; position 0 only when it is the only record (the chain is then
// empty and DirectoryHead 0). A directory block left without records is
// released. Errors: 11 when the position is not in the chain; 13 for
// position 0 while other records are linked to it.
void DictionaryRemove(store::FileControl& file, int32_t position);

}  // namespace velk::keyed
