// The keyed file verifier: reads a keyed file (and its segment files) from
// disk and checks every invariant of its formats, reporting the first
// violations as text. Used by the tests after every change they make and by
// the command-line tool.
//
// What it checks: the header's geometry and key descriptors; every key
// tree's block format, entry order, index keys, end-of-file entries and
// depth (at most 16); that every leaf entry names a live record, at most once
// per key, with the record's address as suffix in alternate keys and no
// repeated values in unique keys; key 0 entry counts against RecordCount;
// record images, slot tables and free bytes of record blocks; continuation
// pieces of long records; the space maps against the blocks they describe;
// the free-block chain and the deleted-record chain; the directory chain's
// links both ways; and that no block or record slot is used twice or lost.
//
// It trusts nothing it reads: every offset, length, count and link is
// checked before use, every walk is bounded by the blocks it has seen, and no
// allocation is sized by a field of the file. It never raises, crashes or
// hangs, whatever the file holds.
//
// The file is opened read-only with full sharing and read through the
// platform layer, not through the engine's block cache, so what is checked is
// what is on disk. A file that another process changes while it is checked
// may be reported as damaged.
//
// Thread safety: runs may proceed in parallel on any files; a run keeps no
// state beyond the call.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velk::keyed {

struct VerifyReport {
  bool ok = false;                    // no problem found
  std::vector<std::string> problems;  // the first problems, one line each
  size_t problemCount = 0;            // all problems found, also those not kept
};

inline constexpr size_t kDefaultProblemLimit = 20;

// Verifies the keyed file at `path`. A file that cannot be opened or is not a
// keyed file is reported as a problem, not raised.
VerifyReport VerifyKeyedFile(const std::string& path, size_t problemLimit = kDefaultProblemLimit);

}  // namespace velk::keyed
