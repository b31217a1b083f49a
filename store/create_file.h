// Creating local keyed and indexed files.
//
// A new keyed file is written in full before anything else can use it: its
// header (both parts), its initial blocks and, when a number of records is
// given, a size reserved on disk for them. The FileControl that the creation
// leaves holds the file's header lock and works like an open file's, so that
// the creator can write the key names into the directory before releasing it
// (CloseCreatedFile).
//
// Fresh keyed file, fixed-record layout (FileFlags bit 0 clear):
//   0..511      header; FreeChain 512, EndOfFile 512 + n x B
//   512 + k x B free block k (k = 0 .. n-1), bytes 6..9 the next, 0 in the last
// Fresh keyed file, map-based layout (FileFlags bit 0 set):
//   0..511      header; EndOfFile 512 + B
//   512         space-map block: type 0xFC, byte 6 = 0xFC (its own entry)
// where n is the block estimate for the expected number of records
// (EstimateBlocks). Fresh indexed file: the 512-byte header, then, for a
// record limit L, L zero records.
//
// Thread safety: the creation stamp is process-wide and guarded; everything
// else works on the caller's new FileControl.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/create_parameters.h"

namespace velk::store {

struct FileControl;

// The CreationStamp for a new file: the current time in seconds (low 32 bits),
// or one more than the last stamp this process handed out when that is not
// smaller, so that stamps strictly increase within the process.
uint32_t NextCreationStamp();

// Creates the file at `path` (exclusively, with full sharing and the
// library's permission setting) and writes it as `parameters` describe. For
// a keyed file the result is a complete FileControl (header copy, geometry,
// block pool, empty directory lists) on the keyed-file list, holding the
// header lock; for an indexed file one with the descriptor and the indexed
// fields. The caller releases it with CloseCreatedFile.
// Errors: 12 when the path exists or cannot be tested for lack of access;
// the C-runtime error when the file cannot be created or its header written;
// 16 when the space for the records cannot be reserved or zero-filled, or a
// fixed-record keyed file would pass 0x7FFF0000 bytes; 41 for a block size
// above 63 KB; 0 or 15 when the header lock cannot be taken. On any failure
// after the file was made, it is closed and removed again.
std::unique_ptr<FileControl> CreateFileOnDisk(const CreateParameters& parameters, const std::string& path);

// The two kinds' parts of CreateFileOnDisk, on a FileControl whose
// `descriptor` and `path` are set. Same errors; they leave the file in place.
void CreateKeyedFile(FileControl& file, const CreateParameters& parameters);
void CreateIndexedFile(FileControl& file, const CreateParameters& parameters);

// Writes zeros over records from .. to-1 of an indexed file (record n at
// 512 + recordLength x n) in pieces of at most 4096 bytes. Returns -1 when a
// write fails or falls short, else 0.
int ZeroFillRecords(int descriptor, uint32_t recordLength, int64_t to, int64_t from);

// Releases the FileControl of a new file: for a keyed file writes every
// dirty block and the header when marked (UnlockHeader), frees the pool,
// closes the segment files and takes it off the keyed-file list; then closes
// the descriptor. Every step runs; the first error is raised afterwards (8,
// 3, 104, 15 or a C-runtime error).
void CloseCreatedFile(FileControl& file);

}  // namespace velk::store
