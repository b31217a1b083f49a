// The check an open makes of a keyed file's key descriptor items: that they
// are a list file creation could have written. Decoding (key_definition.h)
// only refuses lists it cannot turn into tables; this refuses every list
// that no creation writes, so that a damaged descriptor is never used to
// place and find records by the wrong bytes.
//
// Pure function, thread safe.
#pragma once

#include <span>

#include "keyed/key_definition.h"

namespace velk::keyed {

// Checks `items` (an open's work area, KeyDescriptorWorkArea, which DecodeKeyItems has
// accepted) against what creation writes, with the header's record length,
// key length and FileFlags (bits 0 and 1 are used). A list creation writes:
//   - key 0 is the key kept outside the data exactly when KeyLength is not 0:
//     then the first item is 00 FF 00 KeyLength, alone in key 0 and without
//     an extension; no other list has an item of field 255. An empty
//     descriptor (the stand-in for key 0) is accepted as it is;
//   - key numbers start at 0 and go up by one from one key to the next;
//   - a segment of field 255 is at most KeyLength long; every segment ends
//     at or before the record length and byte 3,839; the lengths of a key
//     add up to at most 240;
//   - FileFlags bit 1 is set exactly when there are 32 items or more;
//   - an extension item carries flags, only the defined ones (U C L T S N K
//     I Z, the four types, and M on key 0), never C with L nor N with K; I
//     comes with S on a 1-, 2- or 4-byte segment of the whole data and no
//     type; type B comes without C, L, T, S and Z; a null byte only with N,
//     K or B (B: a digit count 0..9); at most one automatically numbered
//     segment (I, "+", "#") in the file; flags other than U, C, L, T and M
//     only in a map-based file or one whose records are longer than 31,000
//     bytes (a map-based creation of such records makes a fixed-record
//     file).
// Error 17 for any list outside these rules.
void CheckItemsAsCreated(std::span<const uint8_t> items, const KeyHeaderFields& fields);

}  // namespace velk::keyed
