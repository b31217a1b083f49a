// Small helpers shared by the record store: the sizes of a record image the
// caller hands in, and forgetting a loaded image whose bytes were replaced.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::store {
struct Channel;
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

// The data length of an image in memory (bits 0..14 of its length field).
// Error 108 when it exceeds RL: no piece of any record is longer.
uint32_t ImageDataLength(const store::FileControl& file, const uint8_t* image);

// K + 3 + the image's data length: its stored size without continuation.
size_t ImageStoredSize(const store::FileControl& file, const uint8_t* image);

// The stored record at `address` changed or went away: a later LoadRecord of
// that address must read it again instead of taking the image loaded last.
// The loaded image itself stays readable for callers that still use it.
void ForgetLoadedAt(store::FileControl& file, uint32_t address);

// The fixed-record branch of RewriteRecord: the P-byte slot at `address`
// written over with `image`. Errors: 114 an address that is not a slot of the
// file; 2 fewer bytes written; those of WriteLocked.
void RewriteFixedSlot(store::FileControl& file, store::Channel& channel, uint32_t address,
                      const uint8_t* image);

}  // namespace velk::keyed
