// Key values: building a key's value from a record image, turning a caller's
// key into the stored form that key searches compare, and turning a stored
// value back into the form a caller is given.
//
// A key value lives in a key buffer of keySize + 1 bytes: byte 0 is its
// length (the meaningful bytes, including a 4-byte suffix), bytes 1..keySize
// are the key bytes. Bytes after the length are part of the value too: they
// hold the padding of the segments (0x00, or 0xFF in descending segments).
//
// Record image (in memory): byte 0 the length of the key kept outside the
// data, bytes 1..K that key, bytes K+1..K+2 the data length (big-endian, bit
// 15 not part of the length here), then the data; K is the tables'
// outsideKeyLength.
//
// These functions read only the tables and their arguments; they may run on
// any thread. They never read or write outside the spans they are given:
// record data that is shorter than its stated length, or shorter than the
// segments want, gives shorter or empty segments. The only errors are a
// caller's misuse (error 120): a key that does not exist, or a key buffer
// shorter than keySize + 1 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "keyed/key_definition.h"

namespace velk::keyed {

// Per-call settings of a file and handle.
struct KeyFormat {
  // The handle's field separator: -1 for self-describing fields, otherwise
  // the separator byte.
  int32_t separator = 0;
  // FileFlags bit 2: segments that the record does not fill are padded
  // inside the meaningful part of the value, and returned keys lose their
  // trailing zero bytes.
  bool padKeys = false;
  // The file's working automatic-numbering counter; a key 0 with duplicates
  // built with a sequence gets autoIncrement + 1 as its sequence number.
  int32_t autoIncrement = 0;
};

// Fills `key` (at least keySize + 1 bytes; bytes past that are untouched)
// with the value of key `key` for the record `image` at record address
// `address`. Alternate keys carry the address as their suffix; key 0 with
// duplicates carries a sequence number when `sequence` is set. A key whose
// null segments make it empty (flags N and K) is all zero, length 0.
// Errors: 120 when the key does not exist or `key` is too short.
void BuildKey(const KeyTables& tables, const KeyFormat& format, int keyNumber,
              std::span<const uint8_t> image, uint32_t address, bool sequence,
              std::span<uint8_t> key);

// Turns a caller's key (byte 0 its length, then its bytes, segments in
// order) into stored form in place, without its suffix. Key 0 is normalised
// over its whole key size, whatever the length byte says; an alternate key
// over the caller's length. Nothing past the end of `key` is touched.
// Errors: 120 when the key does not exist.
void NormaliseKey(const KeyTables& tables, int keyNumber, std::span<uint8_t> key);

// The caller's form of the stored value `value` (a key buffer; shorter
// buffers read as zero-filled): the suffix is dropped, and the complement of
// descending segments, the sign inversion and the reversal are undone, so
// that for a record that fills its segments NormaliseKey of the result gives
// the stored bytes again. Case and
// accent translations and Z stay as stored. With format.padKeys, trailing
// zero bytes are dropped. The result holds at most keySize bytes: for key 0
// its whole key size is restored, for an alternate key the value's length.
// Errors: 120 when the key does not exist.
std::vector<uint8_t> ReturnKey(const KeyTables& tables, const KeyFormat& format, int keyNumber,
                               std::span<const uint8_t> value);

}  // namespace velk::keyed
