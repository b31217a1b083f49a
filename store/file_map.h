// A read-only shared map of a keyed file's main file, serving the reads that
// the block cache would trust anyway: while this process holds the file's
// header lock or has the file open for exclusive use. Writes never go
// through the map (they stay positioned writes, which a shared map sees at
// once), so the map holds nothing dirty.
//
// Every access is bounded by the smaller of the header's EndOfFile and
// `knownSize`, the length the file had when last checked under the header
// lock, raised by this process's own writes and lowered before each cut it
// makes. A range the map cannot serve is read with a positioned read as
// before, so a file shorter than its header says still meets the short-read
// errors. Files with segment files are never served from the map.
//
// The map reserves address space ahead of the file, so that most growth
// needs no remap. A map that cannot be made or moved is simply not used.
//
// Thread safety: as the FileControl that holds it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::store {

struct FileControl;

struct FileMap {
  FileMap() = default;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;
  ~FileMap();

  void* base = nullptr;
  size_t length = 0;       // address space reserved from offset 0
  uint64_t knownSize = 0;  // the main file is at least this long
};

// Reads the main file's length (under the header lock, or with the file open
// for exclusive use) and maps or remaps to cover it. Never raises.
void CheckMappedSize(FileControl& file);

// This process has just written the main file up to `end` (`fd` is the
// descriptor written): the file is at least that long. Never raises.
void NoteWrittenTo(FileControl& file, int fd, uint64_t end);

// The main file is about to be cut to `length`: nothing beyond it is read
// through the map from now on.
void NoteCutTo(FileControl& file, uint64_t length);

// Bytes [position, position + length) of the file behind `fd`, read from the
// map, or null when the map may not serve them (map off or missing, a segment
// file, the file not trusted, or the range beyond the bound). `header`: the
// range is part of the header, which the caller reloads under the header
// lock it has just taken; it is bounded by knownSize alone.
const uint8_t* MappedBytes(const FileControl& file, int fd, uint64_t position, size_t length,
                           bool header = false);

// Removes the map (at close).
void ReleaseFileMap(FileControl& file);

}  // namespace velk::store
