// One engine call on a local keyed file: the file and handle it works
// through, the engine state of both (the handle's KeyPositionTable, made by
// the open), and the call parameters that decide
// which record the call means and under which lock rules it is read.
//
// The core fills the parameters from the exported call's arguments; the
// keyed writer makes its own calls with the write and remove verbs. An
// EngineCall lives on the stack of one call and refers to state owned by the
// FileControl and the Channel.
#pragma once

#include <cstdint>
#include <span>

#include "keyed/engine_state.h"
#include "keyed/key_positions.h"
#include "keyed/key_value.h"
#include "store/call_options.h"

namespace velk::store {
struct Channel;
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

// Call verbs: what the call does with the record it reaches.
inline constexpr uint8_t kVerbRead = 0xCC;
inline constexpr uint8_t kVerbReadLock = 0xAE;  // the record lock is kept
inline constexpr uint8_t kVerbFind = 0xB0;      // a keyed miss leaves the position alone
inline constexpr uint8_t kVerbWrite = 0xE8;
inline constexpr uint8_t kVerbRemove = 0xD0;

// Key numbers besides 0..15.
inline constexpr int kCurrentKey = -1;    // the handle's current key
inline constexpr int kStorageOrder = -2;  // records in the order they are stored

// How the call names its record. Key, index and ordinal are the locating
// modes; without one the call moves on from the handle's position.
enum class LocateMode : uint8_t {
  kSequential,
  kKey,      // the caller's key value is in searchKey, length byte first
  kIndex,    // recordIndex is a record number (RecordNumberOf)
  kOrdinal,  // recordNumber is a 1-based place in the order of the key
};

// The caller's read mode: 2 reads and locks, 4 finds, anything else reads;
// the value's bits 0 and 1 are the record lock options.
uint8_t VerbOfReadMode(int32_t readMode);

struct EngineCall {
  EngineCall(store::FileControl& file, store::Channel& channel);

  store::FileControl& file;
  store::Channel& channel;
  const KeyTables& tables;
  KeyedFileState& fileState;
  KeyPositionTable& keyTable;

  int32_t keyNumber = kCurrentKey;
  LocateMode mode = LocateMode::kSequential;
  uint8_t verb = kVerbRead;
  store::CallOptions options;
  uint32_t recordIndex = 0;
  int32_t recordNumber = 0;

  KeyPositionTable& keys() { return keyTable; }
  KeyPath& path() { return fileState.path; }
  StorageScan& scan() { return keyTable.scan; }
  // The handle's key buffers, with their sizes: found and search keys hold
  // the largest key of the file, positions[k] a key buffer of key k.
  std::span<uint8_t> FoundKey() { return {keyTable.foundKey, LargestKeyBuffer()}; }
  std::span<uint8_t> SearchKey() { return {keyTable.searchKey, LargestKeyBuffer()}; }
  std::span<uint8_t> KeyValue(int k) { return {keyTable.positions[k].keyValue, tables.keys[k].keySize + 1u}; }
  size_t LargestKeyBuffer() const { return static_cast<size_t>(tables.largestKeyTotal); }
  bool locating() const { return mode != LocateMode::kSequential; }
  // The settings BuildKey, NormaliseKey and ReturnKey need for this handle.
  KeyFormat Format() const;
};

// The key a call uses: 0..15 as given, kCurrentKey replaced by the handle's
// current key; kStorageOrder passes when `storageOrderAllowed`. Error 80 for
// any other number and for a key the file does not have.
int ResolveKey(EngineCall& call, int32_t keyNumber, bool storageOrderAllowed);

// Copies a caller's key into searchKey (length byte, then the bytes, zero
// after them) for a call in key mode. Error 46 when the key does not fit the
// largest key buffer of the file.
void PutCallerBytes(EngineCall& call, const uint8_t* bytes, int32_t length);

// The padded-key rule for a call in key mode on key k of a file that pads
// keys (FileFlags bit 2): the caller's key must be shorter than the key
// buffer (error 46), and searchKey's length byte becomes the full key length
// (keySize, less 4 for a key with a suffix). Nothing for other calls.
void ApplyPaddedKeyRule(EngineCall& call, int k);

}  // namespace velk::keyed
