// What VelkGetDictionaryInfo hands out of a local file's directory (keyed
// files; an indexed file has none and answers as a keyed file without
// dictionary), under the buffer rule of NeedRoom (file_backend.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::store {

struct FileControl;

// which 0: the layoutFields block; 2: the layout names, each followed by the
// library's field separator, then a zero byte; 3: the dictionary note and its
// terminating zero (no note: size 0); 1 and any other value: the
// headerItemNine block. A block of L bytes is handed over as L + 1 bytes:
// its bytes with bytes 0 and 1 set to 0, byte 2 to 0xB9, byte L - 1 to 0xFF
// and byte L to 0 (`*size` = L + 1). Errors: 81 when the block asked for is
// missing; 46 with the needed size stored.
void CopyDictionaryInfo(const FileControl& file, void* buffer, size_t* size, int32_t which);

}  // namespace velk::store
