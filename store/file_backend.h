// FileBackend: what a handle does for each handle-level call, by the kind of
// its file. Every open handle (Channel) owns one, set when the handle is
// opened: keyed files get the keyed engine's, indexed files the indexed
// record operations', remote files the remote client's. The exported
// functions check their plain arguments, normalise them once (the current
// key substituted, index ranges checked) and make one call of the handle's
// backend inside the call frame; none of them asks the file's kind.
//
// A call that does not fit the file's kind is refused by the default, which
// raises that call's wrong-file-type error: 17 for the password, key layout
// and direction calls, 13 for every other call here.
//
// Contract of every method: it runs inside the call frame on the call's
// handle (`channel`, whose `file` the call owns), returns its result and
// raises failures. The record access methods hand a miss (not found 11, end
// of file 2) back as a value (base/or_miss.h), leaving the handle and the
// file as a raise of it would; the exported function returns its
// complement. Record bytes handed out lie in the handle's record buffer
// or in a temporary block of the call: valid until the next call on the
// handle's service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/or_miss.h"
#include "store/file_lock.h"

namespace velk::store {

struct Channel;

// A record as a read hands it out.
struct RecordView {
  const uint8_t* data = nullptr;
  int32_t length = 0;
};

// A key or record exactly as the caller gave it (the exported function has
// refused a positive length without bytes; a key of length 0 or less is no
// key).
struct CallerBytes {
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

// A handle opened read-only may not change the file: 13.
void RefuseReadOnly(const Channel& channel);

// The checks of a write before its record is placed: a
// read-only handle is 13, a record longer than the file's record length 1.
void CheckWriteAllowed(const Channel& channel, CallerBytes record);

// The buffer rule of the calls that fill a caller's buffer: `*size` is its
// capacity on entry; unless `buffer` holds `needed` bytes (a null buffer
// holds none) `needed` is stored in `*size` and the call fails with 46.
void NeedRoom(const void* buffer, size_t* size, size_t needed);

// A caller's bytes as a local engine takes them; a negative length or a
// positive one without bytes is 196.
std::span<const uint8_t> CheckedBytes(CallerBytes bytes);

class FileBackend {
 public:
  virtual ~FileBackend() = default;

  // ---- Record access ----
  // The next record in the handle's order (VelkRead).
  virtual OrMiss<RecordView> Read(Channel& channel, int32_t readMode);
  // `keyNumber` is a real key number: the current key is substituted.
  virtual OrMiss<RecordView> KeyRead(Channel& channel, CallerBytes key, int32_t keyNumber, int32_t readMode);
  // `index` (at most 2^31 - 1) is already the handle's current index.
  virtual OrMiss<RecordView> IndexRead(Channel& channel, uint32_t index, int32_t readMode);
  // `recordNumber` is 1 or more.
  virtual OrMiss<RecordView> RecordRead(Channel& channel, int32_t recordNumber, int32_t keyNumber, int32_t readMode);
  virtual OrMiss<void> GetKey(Channel& channel, KeyBuffer key, int32_t keyNumber, int32_t which);
  virtual OrMiss<void> KeySeek(Channel& channel, CallerBytes key, int32_t keyNumber);
  // `position` is at most 2^31 - 1.
  virtual OrMiss<void> PositionSeek(Channel& channel, uint32_t position);
  virtual OrMiss<int64_t> NextPosition(Channel& channel, int32_t keyNumber);
  virtual OrMiss<int64_t> KeyPosition(Channel& channel, CallerBytes key, int32_t keyNumber);
  virtual OrMiss<int32_t> RecordNumber(Channel& channel, int32_t keyNumber);

  // ---- Record update ----
  // `replace`: an existing record of the key may be replaced.
  virtual void Write(Channel& channel, CallerBytes record, bool replace);
  // `keyInDataAllowed`: service option 0.
  virtual void KeyWrite(Channel& channel, CallerBytes record, CallerBytes key, bool replace, bool keyInDataAllowed);
  // The read-only handle, the record's length and the index (the handle's
  // current index already) are checked.
  virtual void IndexWrite(Channel& channel, CallerBytes record, uint32_t index, bool replace);
  // The removes: the read-only handle is checked; `index` is at most
  // 2^31 - 1, `recordNumber` 1 or more.
  virtual void Remove(Channel& channel);
  virtual void KeyRemove(Channel& channel, CallerBytes key);
  virtual void IndexRemove(Channel& channel, uint32_t index);
  virtual void RecordRemove(Channel& channel, int32_t recordNumber, int32_t keyNumber);
  virtual void Flush(Channel& channel);

  // ---- Locks ----
  // VelkFileLock once the file is known to need the lock (its sole handle,
  // not yet held exclusively): afterwards the file is held for exclusive use.
  virtual void FileLock(Channel& channel, const LockWait& wait);
  virtual void FileUnlock(Channel& channel, const LockWait& wait);
  virtual void RecordUnlock(Channel& channel);

  // ---- Passwords (the bytes are never logged or printed) ----
  // `kind`: the protection type as the caller gave it.
  virtual void PasswordSet(Channel& channel, std::span<const uint8_t> password, uint8_t kind);
  // The file of `channel` receives the password of the file of `source`,
  // another handle of the same service that the call owns as well.
  virtual void PasswordCopy(Channel& channel, Channel& source);
  virtual void PasswordRemove(Channel& channel);

  // ---- Key layout and direction ----
  // The key layout text and a terminating zero; `*size` becomes the text's
  // length + 1 (also when it does not fit).
  virtual void GetKeyLayout(Channel& channel, char* buffer, size_t* size);
  // The raw key layout; `*size` is left as it was when the bytes fit, and
  // becomes their number when they do not.
  virtual void GetRawKeyLayout(Channel& channel, void* buffer, size_t* size);
  // Moves the handle `steps` - 1 entries along its current key.
  virtual void ExecuteDirection(Channel& channel, int32_t steps);

  // ---- File information ----
  // The file time `which` (0 creation, 1 last write, 2 last access: the
  // exported function has refused any other) in seconds since 1970-01-01
  // UTC.
  virtual uint64_t GetFileTime(Channel& channel, int32_t which);
  virtual void SetFileTime(Channel& channel, uint64_t seconds, int32_t which);
  // Item `which` of the file information table, as the caller gave it.
  virtual int32_t GetFileInfo(Channel& channel, int32_t which);

  // ---- Data dictionary ----
  // The buffer rule of NeedRoom; `*size` is set as each kind says.
  // `which`: the item as the caller gave it.
  virtual void GetDictionaryInfo(Channel& channel, void* buffer, size_t* size, int32_t which);
  // The entry at position `element` of the directory chain; `*size` becomes
  // its length.
  virtual void DictionaryRead(Channel& channel, int32_t element, void* buffer, size_t* size);
  // The exported function has refused a negative length and a positive one
  // without bytes. The write and the remove refuse a read-only handle (13).
  virtual void DictionaryWrite(Channel& channel, int32_t element, CallerBytes entry);
  virtual void DictionaryRemove(Channel& channel, int32_t element);

  // ---- Purge and close ----
  // VelkPurge: every record removed, the definition kept; the handle goes
  // back before the first record. `turn`: the calling service's signal for
  // the block cache's turn (null in single-threaded mode).
  virtual void Purge(Channel& channel, WakeSignal* turn);
  // The file kind's part of closing the handle (VelkClose, and
  // VelkDestroyService for each of its handles), once the file's handleCount
  // no longer counts it: the handle's record lock and buffers, and what the
  // kind keeps for the file when this was its last handle. Every step is
  // tried and the first failure raised afterwards; the handle is closed
  // whatever it is. The default has nothing to give back.
  virtual void Close(Channel& channel);
};

}  // namespace velk::store
