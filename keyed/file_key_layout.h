// The key layout descriptions of an open local keyed file (key_layout.h) from
// its FileControl: the header copy's KeyDescriptors, the header's second part
// read from the file when FileFlags bit 1 is set, and the key names of the
// loaded directory.
//
// Thread safety: works on a FileControl owned by the calling thread. The
// second part is read without the header lock: no update ever rewrites it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk::store {
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

// 129 bytes, or 385 with the second part. Errors: 2 when the second part
// cannot be read in full.
std::vector<uint8_t> RawKeyLayoutOf(const store::FileControl& file);

// The key layout text, without a terminating zero. Errors: 2 as above.
std::string KeyLayoutTextOf(const store::FileControl& file);

}  // namespace velk::keyed
