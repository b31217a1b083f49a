// The local work of the data dictionary and key layout calls
// (VelkGetDictionaryInfo, VelkDictionaryRead, VelkDictionaryWrite,
// VelkDictionaryRemove); the key layout calls are the handle's backend's.
//
// Buffer rule of the calls that fill a caller's buffer: `*size` is the
// buffer's capacity on entry. When the data do not fit, the needed size is
// stored in `*size` and the call fails with error 46 (-47); a null buffer
// counts as one with no room, whatever the capacity. When they fit they are
// copied and `*size` is set as each function says.
//
// Each runs inside the call frame on `call` (currentFile and currentChannel
// set by the handle lookup), returns 1 and raises on failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/service_record.h"

namespace velk {

// which 0: the layoutFields block; 2: the layout names, each followed by the
// library's field separator, then a zero byte; 3: the dictionary note and its
// terminating zero (no note: size 0, result 1); 1 and any other value: the
// headerItemNine block. A block of L bytes is handed over as L + 1 bytes:
// its bytes with bytes 0 and 1 set to 0, byte 2 to 0xB9, byte L - 1 to 0xFF
// and byte L to 0 (`*size` = L + 1). Errors: 81 when the block asked for is
// missing; 46 as above.
int GetDictionaryInfoLocal(ServiceRecord& call, void* buffer, size_t* size, int which);

// The entry at position `element` of the directory chain; `*size` becomes its
// length. The capacity is compared with the length as signed 32-bit numbers.
// Errors: 13 for a file that is not keyed; 11 when the position is not in
// the chain; 46 as above.
int DictionaryReadLocal(ServiceRecord& call, int element, void* buffer, size_t* size);

// Errors: 13 for a read-only handle or a file that is not keyed; those of
// DictionaryWrite (keyed/dictionary.h).
int DictionaryWriteLocal(ServiceRecord& call, int element, const void* data, int length);

// Errors: 13 for a read-only handle, a file that is not keyed, or while this
// process holds the file's header lock; those of DictionaryRemove.
int DictionaryRemoveLocal(ServiceRecord& call, int element);

}  // namespace velk
