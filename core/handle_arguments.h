// The steps of a handle call that come before its backend call and are the
// same for every kind of file: the handle's backend, the range of an index
// argument, the handle's current index, the caller's key as a typed value.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "core/service_record.h"
#include "store/channel.h"
#include "store/file_backend.h"
#include "store/library_settings.h"
#include "velk.h"

namespace velk {

// The largest index or position a call accepts.
inline constexpr uint64_t kLargestIndex = 2147483647;

inline store::Channel& ChannelOf(ServiceRecord& call) { return *call.currentChannel; }

// The backend of the call's handle. Every open handle has one.
inline store::FileBackend& BackendOf(ServiceRecord& call) {
  store::Channel& channel = ChannelOf(call);
  if (channel.backend == nullptr) RaiseError(kErrInternal);
  return *channel.backend;
}

// The calling service's signal for the block cache's turn, as the backend
// calls that write blocks back take it: null in single-threaded mode.
inline store::WakeSignal* TurnOf(ServiceRecord& call) { return store::Multithreaded() ? &call.wakeSignal : nullptr; }

// An index or position argument: above 2,147,483,647 is 41.
inline uint32_t CheckedIndex(uint64_t index) {
  if (index > kLargestIndex) RaiseError(kErrRange);
  return static_cast<uint32_t>(index);
}

// The index of an index call becomes the handle's current index (what
// VelkGetPosition reports).
inline void TakeIndex(store::Channel& channel, uint32_t index) {
  channel.index64[0] = 0;
  channel.index64[1] = index;
  channel.currentIndex = static_cast<int32_t>(index);
}

// A record argument of a write call: present, a length of 0 or more, and
// bytes behind a positive length (checked before the lookup: -196).
inline bool RecordArgumentValid(const DataRef* record) {
  return record != nullptr && record->length >= 0 && (record->length == 0 || record->data != nullptr);
}

// A caller's key or record as the backend takes it.
inline store::CallerBytes CallerBytesOf(const DataRef* key) { return store::CallerBytes{key->data, key->length}; }

// The key number a call names; -1 is the handle's current key.
inline int32_t KeyNumberOf(ServiceRecord& call, int32_t keyNumber) {
  return keyNumber == -1 ? ChannelOf(call).currentKey : keyNumber;
}

// A read's record as the caller receives it.
inline DataRef HandOut(const store::RecordView& record) {
  return DataRef{record.length, const_cast<uint8_t*>(record.data)};
}

}  // namespace velk
