// Automatically numbered key segments: segments with flag I (binary, 1, 2 or
// 4 bytes in the machine's little-endian order) or of type "+" (decimal
// digits filled with "0") or "#" (decimal digits filled with blanks).
//
// The file's counter (FileControl::autoIncrement, header AutoIncrement) is
// the highest number handed out; the next is counter + 1. A record that
// brings its own non-zero number raises the counter to it when it is higher
// (an explicit number). Every numbered segment of one record gets the same
// number.
#pragma once

#include <cstdint>
#include <vector>

#include "keyed/engine_call.h"

namespace velk::keyed {

// Whether the file has any automatically numbered segment.
bool HasAutoNumberedSegments(const KeyTables& tables);

struct AutoNumberResult {
  bool explicitNumber = false;  // a segment held a number above the counter
};

// Numbers the segments of the record image in `image` (the handle's record
// buffer: status, outside key, data length, data; at least K + 3 + RL bytes)
// for an insert (`update` false) or an update. For each numbered segment, in
// descriptor order:
//  - a segment of a separated field (1..254, separator not -1) that the
//    field is too short for, with data after the field, first widens the
//    field with zero bytes (the data length grows; beyond RL: error 1);
//  - a segment the field does not hold at its offset is passed over;
//  - a non-zero value above the counter becomes the counter;
//  - a zero value is an error for an update (11); for an insert the next
//    number is written (binary little-endian, or decimal right-aligned), and
//    key 0 built from the image (with a sequence number when `sequence`)
//    must not exist yet (11).
// Errors: 46 for a binary segment whose length is not 1, 2 or 4; 26 for a
// decimal segment holding a byte other than a digit, a blank or zero; 2 for
// a number that does not fit the segment (or a counter at its end); 1; 11;
// those of FindKey. The counter may have changed when an error is raised.
AutoNumberResult AutoNumber(EngineCall& call, std::vector<uint8_t>& image, bool update, bool sequence);

}  // namespace velk::keyed
