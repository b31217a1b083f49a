// The fields of a keyed file's FileControl that follow from its header alone:
// the geometry, the flags copies, the stamp and the segment size. Part of the
// first open of a keyed file; the key definition tables, the directory and
// the password check are built on top by the open.
#pragma once

#include <cstdint>

namespace velk::store {

struct FileControl;

// Fills `file` from the 256 header bytes `header`: header copy, fileType 2,
// recordLength, keyLength, recordLimit, recordCount, autoIncrement,
// blockSize, storedRecordSize, recordImageSize, fileFlags (bit 6 cleared
// when UpdateCheck does not match UpdateCount), extraFlags, mapEntries,
// fillThreshold, separator, stamp (a substitute from the geometry when
// CreationStamp is 0), segment descriptor 0 and segmentSize, and seenUpdateCount.
// `file.descriptor` must be set. Error 17 for a header no creation could have
// written (a block size code outside 0..62, a negative record or key length);
// the C-runtime error when the file's length cannot be read.
void LoadKeyedGeometry(FileControl& file, const uint8_t* header);

// The stamp of a file whose CreationStamp is 0: B + low byte of KeyLength +
// fillThreshold + storedRecordSize + the sum of the 128 KeyDescriptors bytes.
uint32_t SubstituteStamp(const FileControl& file, const uint8_t* header);

}  // namespace velk::store
