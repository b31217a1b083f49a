// The store's part of opening and closing keyed and indexed files: building
// a FileControl from the header that the open has read, setting up a
// handle's Channel, finding a file that is already open in the process, and
// releasing a keyed file's state when its last handle closes.
//
// The key definition tables and the handle's key positions belong to the
// keyed engine, the directory load and the password check to their own
// steps; the open that drives all of them puts their results into the
// FileControl's keyTables, lastKey, keyAreaSize and the Channel's engineState.
//
// Thread safety: FindOpenFileByIdentity reads the open-file list, so its
// caller holds HandleTableMutex in multithreaded mode; the others work on a
// FileControl that the calling thread owns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace velk::store {

struct Channel;
struct FileControl;

inline constexpr int kSecondPartAttempts = 102;
inline constexpr unsigned kSecondPartPauseMilliseconds = 50;

// Reads header bytes 256..511 (where the key descriptor items continue when
// FileFlags bit 1 is set). A short read is tried again after a pause, up to
// `attempts` reads in all; then error 3. The caller closes the descriptor.
std::array<uint8_t, 256> ReadSecondHeaderPart(int descriptor, int attempts = kSecondPartAttempts,
                                              unsigned pauseMilliseconds = kSecondPartPauseMilliseconds);

// A new FileControl for the first open of a keyed file in the process, from
// its 256 header bytes: geometry (keyed_geometry.h), `path`, the descriptor,
// the file's device and inode, and its block pool. It is not yet on the
// keyed-file list (AddKeyedFile, once the open cannot fail any more).
// Errors: 17 (a header no creation could have written), the C-runtime error
// when the descriptor's status or length cannot be read, 33 out of memory.
std::unique_ptr<FileControl> CreateKeyedControl(int descriptor, const std::string& path,
                                                const uint8_t* header);

// A new FileControl for the first open of an indexed file: RecordLength
// (unsigned), MaxRecords, RecordCount and the separator of bytes 18..19.
// Errors: the C-runtime error when the descriptor's status cannot be read.
std::unique_ptr<FileControl> CreateIndexedControl(int descriptor, const std::string& path,
                                                  const uint8_t* header);

// Gives a handle of a keyed file its record buffers (record, copy and work
// area of recordImageSize bytes each, zero-filled) and stored record size,
// and makes it the file's current channel.
void SetUpKeyedChannel(FileControl& file, Channel& channel);

// Gives a handle of an indexed file its record buffer of recordLength bytes,
// puts it at record 0 (position 512) and makes it the file's current channel.
void SetUpIndexedChannel(FileControl& file, Channel& channel);

// The local file of the open-file list that is the file with this device and
// inode, or null. Two paths of one file find the same FileControl; two files
// whose names differ only in case do not.
FileControl* FindOpenFileByIdentity(uint64_t device, uint64_t inode);

// Releases the closing handle's buffers and, when handleCount has fallen to
// 0, the keyed file's state: writes back and empties its blocks, writes the
// header when marked and gives up the header lock, frees the pool, closes the
// segment files, drops the directory state and takes the file off the
// keyed-file list. Every step runs even when an earlier one fails; the first
// error is raised afterwards (8, 3, 104, 15, C-runtime errors). The main
// descriptor stays open: it is the close's to close.
void ReleaseKeyedFile(FileControl& file, Channel& closing);

}  // namespace velk::store
