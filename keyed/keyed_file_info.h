// The items of the file information table (VelkGetFileInfo) that only a
// keyed file's header gives.
#pragma once

#include <cstdint>

namespace velk::store {
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

// Item `which` (one of 7 to 10, 12, 13: store::IsKeyedFileItem) of a keyed
// file: 7 FillPercent (signed); 8 the block size in KB; 9 the creation
// options in the bit layout that file creation takes them in; 10 the highest
// key number; 12 CreationStamp; 13 four header flags (FileFlags bits 1, 5, 6
// and 7 as 0x01, 0x02, 0x04, 0x08). Raises nothing.
int32_t KeyedFileItem(const store::FileControl& file, int32_t which);

}  // namespace velk::keyed
