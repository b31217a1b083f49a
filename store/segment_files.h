// Segment files of a map-based keyed file: segment s (1..123) lives in the
// file named by the main path followed by "." and s as three decimal digits
// (segment 1 of CUST is CUST.001). A segment file begins with the main
// file's first 512 bytes, TypeTag "seg]" (see file_header.h).
#pragma once

#include <cstdint>
#include <string>

namespace velk::store {

struct FileControl;

std::string SegmentFileName(const std::string& mainPath, int segment);

// Opens segment `segment` of `file`, creating it when it lies beyond the
// header's SegmentCount (then SegmentCount becomes `segment`, the header is
// marked dirty, and segment 1 fixes SegmentSize to the main file's length).
// Stores and returns the descriptor; -1 when a segment within SegmentCount
// cannot be opened (missing, or a "lnk]" file in all 10 attempts).
// Errors: 117 (number outside 1..123, wrong tag, short or empty header of an
// existing segment, creation failed); those of BeginUpdate.
int OpenSegment(FileControl& file, int segment);

// Closes segment files 1..123 and sets their descriptors to 0.
void CloseSegments(FileControl& file);

// SegmentSize as an open computes it: the main file's length when
// SegmentCount is 1..254; for other map-based files the largest whole number
// of space-map groups (at least one) that fits the segment limit (library
// option 5 in MB, or 0x7FFFF000), plus 512; 0 for fixed-record files.
// Errors: the C-runtime error when the main file's length cannot be read.
uint32_t ComputeSegmentSize(const FileControl& file);

}  // namespace velk::store
