// Key layout descriptions of an open keyed file: its key descriptor items as
// raw bytes, and as a text in the key definition language that creation
// accepts, so that the text of a file's items parses back to the same items.
//
// Pure functions over item bytes already read from the file: the caller reads
// the header's second part when FileFlags bit 1 is set (a failed read there
// is the caller's error 2). Thread safe; no library state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "keyed/key_item_format.h"
#include "keyed/key_name.h"

namespace velk::keyed {

// `keyDescriptors` is the header's KeyDescriptors (128 bytes); `secondPart`
// is the header's second part (256 bytes) when FileFlags bit 1 is set, and
// empty otherwise. Any other size of `secondPart` raises error 120.

// The raw layout: the 128 bytes, then the 256 bytes of the second part when
// given, then one byte 0xFF (129 or 385 bytes).
std::vector<uint8_t> RawKeyLayout(std::span<const uint8_t, items::kMainPartBytes> keyDescriptors,
                                  std::span<const uint8_t> secondPart);

// The key layout text (no terminating zero): every key written as its
// segments, keys separated by ",", segments of one key by "+", the first
// segment of a key prefixed by its name from `keyNames` (nodes in ascending
// key number). Empty when the first item is the end item. At most 96 segment
// items are written whatever the bytes hold, so the text stays short (well
// under 32,768 bytes) for any input.
std::string KeyLayoutText(std::span<const uint8_t, items::kMainPartBytes> keyDescriptors,
                          std::span<const uint8_t> secondPart, std::span<const KeyName> keyNames);

}  // namespace velk::keyed
