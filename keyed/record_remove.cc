/*
 * Takes one record out of a keyed file in two phases. The first resolves the call's mode to a
 * record address, a private copy of the image and a search path standing on one key entry; the
 * second deletes that entry, looks up and deletes the record's entries in the other keys, and
 * frees the storage. Searches share one path and one set of found fields, so each deletion
 * directly follows the search that positioned it.
 */
#include "keyed/record_remove.h"

#include <cstring>
#include <span>
#include <vector>

#include "base/error.h"
#include "keyed/key_delete.h"
#include "keyed/key_ordinals.h"
#include "keyed/key_search.h"
#include "keyed/key_value.h"
#include "keyed/key_zero_entry.h"
#include "keyed/record_image.h"
#include "keyed/record_load.h"
#include "keyed/record_locate.h"
#include "keyed/record_store.h"
#include "keyed/start_operation.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/record_locks.h"
#include "store/update_protocol.h"

namespace velk::keyed {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes LoadedCopy(const EngineCall& call) {
  if (call.file.loadedImage == nullptr) return {};
  return Bytes(call.file.loadedImage, call.file.loadedImage + call.fileState.image.size());
}

void Load(EngineCall& call, uint32_t address) {
  if (int r = LoadRecord(call, address); r != 0) RaiseError(r);
}

// Searches key k exactly for `value` and requires the entry to name the
// record at `address`.
bool FindEntryOf(EngineCall& call, int k, const uint8_t* value, uint32_t address) {
  // An equal value is not enough: the entry must also point at this record, or another record's
  // entry would be deleted.
  return FindKey(call, k, value, true) == 0 && call.keys().foundRecord == address;
}

// Leaves the path at the record's key 0 entry: in a file whose key 0 allows
// duplicates the entry of its value that points at it; otherwise the value
// `value` (null: the value the image builds).
bool FindKeyZero(EngineCall& call, const Bytes& image, uint32_t address, const uint8_t* value) {
  if (KeyHasSuffix(call.tables, 0) || value == nullptr) return FindKeyZeroOfRecord(call, image, address) == 0;
  return FindEntryOf(call, 0, value, address);
}

}  // namespace

void RemoveRecord(EngineCall& call) {
  store::FileControl& file = call.file;
  store::Channel& channel = call.channel;
  KeyPositionTable& t = call.keys();
  const KeyTables& tables = call.tables;
  const bool duplicates = KeyHasSuffix(tables, 0);
  call.verb = kVerbRemove;

  StartOperation(call);
  // Only ordinal mode can work through another key; the other modes locate the record's entry in
  // key 0.
  const int k = call.mode == LocateMode::kOrdinal ? ResolveKey(call, call.keyNumber, false) : 0;
  ApplyPaddedKeyRule(call, k);
  store::UpdateGuard update(file);

  uint32_t c = 0;
  Bytes image;
  switch (call.mode) {
    case LocateMode::kKey: {
      if (duplicates) RaiseError(kErrInvalidOption);
      // Byte 0 holds the key's length, so a key size of 10 makes an 11-byte span below.
      if (t.searchKey[0] > tables.keys[0].keySize) RaiseError(kErrStringLength);
      NormaliseKey(tables, 0, std::span<uint8_t>(t.searchKey, tables.keys[0].keySize + 1u));
      if (FindKey(call, 0, t.searchKey, true) != 0) RaiseError(kErrNotFound);
      c = t.foundRecord;
      Load(call, c);
      image = LoadedCopy(call);
      break;
    }
    case LocateMode::kIndex: {
      const uint64_t address = AddressOfRecordNumber(file, call.recordIndex);
      // Tested in 64 bits, before the narrowing below could turn a large address into a
      // valid-looking one.
      if (address > 0x7FFFFFFF || file.recordLength == 0) RaiseError(kErrNotFound);
      c = static_cast<uint32_t>(address);
      if (AddressHoldsNoRecord(call, c)) RaiseError(kErrNotFound);
      Load(call, c);
      if (!IsLiveRecord(file, file.loadedImage)) RaiseError(kErrNotFound);
      image = LoadedCopy(call);
      if (!FindKeyZero(call, image, c, nullptr)) RaiseError(kErrNotFound);
      break;
    }
    case LocateMode::kOrdinal: {
      if (k == 0 && duplicates) RaiseError(kErrNotFound);
      // Ordinals count from 0 here, so record number 1 asks for entry 0.
      if (int r = EntryAtOrdinal(call, k, int64_t{call.recordNumber} - 1); r != 0) RaiseError(r);
      c = t.foundRecord;
      Load(call, c);
      image = LoadedCopy(call);
      break;
    }
    case LocateMode::kSequential: {
      if (t.currentRecord == 0) RaiseError(kErrNotFound);
      c = t.currentRecord;
      Load(call, c);
      image = LoadedCopy(call);
      const std::span<uint8_t> p0 = call.KeyValue(0);
      // Copied so that the search value does not depend on the handle's position while the search
      // runs.
      const Bytes position(p0.begin(), p0.end());
      if (!FindKeyZero(call, image, c, position.data())) RaiseError(kErrNotFound);
      break;
    }
  }

  KeyPosition& position = t.positions[k];
  // Saved before the searches for the other keys replace the found key.
  std::memcpy(position.keyValue, t.foundKey, call.KeyValue(k).size());
  position.block = 0;
  position.index = 0;
  // Needed here as well because FreeRecord clears it only when the record length is not 0.
  t.currentRecord = 0;
  DeleteEntry(call, k);

  // A keys-only file has no image to build the other keys from; its keys
  // are key 0 alone.
  if (tables.keyCount > 1 && file.recordLength != 0) {
    for (int i = 0; i < tables.keyCount && i < kMaxKeys; ++i) {
      if (i == k) continue;
      t.positions[i].block = 0;
      t.positions[i].index = 0;
      bool found;
      if (i == 0) {
        found = FindKeyZero(call, image, c, nullptr);
      } else {
        Bytes value(tables.keys[i].keySize + 1u, 0);
        BuildKey(tables, call.Format(), i, image, c, false, value);
        // An empty value is not searched for, and an entry that is not found is skipped without
        // stopping the removal.
        found = value[0] != 0 && FindEntryOf(call, i, value.data(), c);
      }
      if (found) DeleteEntry(call, i);
    }
  }

  // Runs even for a keys-only file, where it frees no storage but still lowers the record count.
  FreeRecord(file, channel, c, true);
  store::UnlockRecord(file, channel);
  channel.channelFlags &= ~store::kChannelPastEnd;
  update.End();
}

}  // namespace velk::keyed
