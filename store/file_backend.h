// FileBackend: what a handle does for each handle-level call, by the kind of
// its file. Every open handle (Channel) owns one, set when the handle is
// opened: keyed files get the keyed engine's, indexed files the indexed
// record operations', remote files the remote client's. The exported
// functions check their plain arguments, normalise them once (the current
// key substituted, index ranges checked) and make one call of the handle's
// backend inside the call frame; none of them asks the file's kind.
//
// A call that does not fit the file's kind is refused by the default, which
// raises that call's wrong-file-type error: 13 for every call here.
//
// Contract of every method: it runs inside the call frame on the call's
// handle (`channel`, whose `file` the call owns), returns its result and
// raises failures. Record bytes handed out lie in the handle's record buffer
// or in a temporary block of the call: valid until the next call on the
// handle's service.
#pragma once

#include <cstdint>

namespace velk::store {

struct Channel;

// A record as a read hands it out.
struct RecordView {
  const uint8_t* data = nullptr;
  int32_t length = 0;
};

// Key bytes exactly as the caller gave them (the exported function has
// refused a positive length without bytes; a length of 0 or less is no key).
struct CallerKey {
  const void* data = nullptr;
  int32_t length = 0;
};

// A caller's buffer for a key: `*length` is its capacity on entry, the key's
// length (or, with error 46, the needed length) on return.
struct KeyBuffer {
  void* data = nullptr;
  int32_t* length = nullptr;
};

// Key kinds of VelkGetKey that the local engines know: 0 (first) to 5
// (last); any other is refused with 99 before the file's kind is asked. A
// remote file's server judges the kind itself.
void CheckKeyKind(int32_t which);

class FileBackend {
 public:
  virtual ~FileBackend() = default;

  // ---- Record access ----
  // The next record in the handle's order (VelkRead).
  virtual RecordView Read(Channel& channel, int32_t readMode);
  // `keyNumber` is a real key number: the current key is substituted.
  virtual RecordView KeyRead(Channel& channel, CallerKey key, int32_t keyNumber, int32_t readMode);
  // `index` (at most 2^31 - 1) is already the handle's current index.
  virtual RecordView IndexRead(Channel& channel, uint32_t index, int32_t readMode);
  // `recordNumber` is 1 or more.
  virtual RecordView RecordRead(Channel& channel, int32_t recordNumber, int32_t keyNumber, int32_t readMode);
  virtual void GetKey(Channel& channel, KeyBuffer key, int32_t keyNumber, int32_t which);
  virtual void KeySeek(Channel& channel, CallerKey key, int32_t keyNumber);
  // `position` is at most 2^31 - 1.
  virtual void PositionSeek(Channel& channel, uint32_t position);
  virtual int64_t NextPosition(Channel& channel, int32_t keyNumber);
  virtual int64_t KeyPosition(Channel& channel, CallerKey key, int32_t keyNumber);
  virtual int32_t RecordNumber(Channel& channel, int32_t keyNumber);
};

}  // namespace velk::store
