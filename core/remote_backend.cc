/*
 * Carries out the operations of store::FileBackend for a file on a remote service by turning each
 * into a request of the remote catalogue. MakeRemoteBackend ties a backend to one service and one
 * server channel number, and every request carries both. Read results come back as a value or a
 * miss, and errors can also arrive as exceptions, so the helpers pass misses through and InKey
 * handles both forms. Client state is touched in few places: the lookups by key set the channel's
 * current key, and the file lock calls keep the exclusive-use flag in step with the server.
 */
#include "core/remote_backend.h"

#include "base/error.h"
#include "remote/catalogue.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk {
namespace {

using store::CallerBytes;
using store::Channel;
using store::RecordView;

// A miss is passed on with its error. Otherwise the view points at the block's own bytes, so it
// lasts no longer than they do.
OrMiss<RecordView> ViewOf(const OrMiss<remote::Block>& block) {
  if (block.missed()) return block.miss();
  return RecordView{static_cast<const uint8_t*>(block->data), block->length};
}

// A position the server reports, in the width the backend hands on.
template <class Wide, class Narrow>
OrMiss<Wide> Widened(const OrMiss<Narrow>& number) {
  // The miss must be tested first, since only a result that did not miss has a number to convert.
  if (number.missed()) return number.miss();
  return static_cast<Wide>(*number);
}

// The read mode travels in 16 bits.
uint16_t ModeField(int32_t readMode) { return static_cast<uint16_t>(readMode); }

// So does the item of the information calls.
uint16_t WhichField(int32_t which) { return static_cast<uint16_t>(which); }

// A lookup in key `keyNumber` (0 or more) makes it the handle's current key,
// as the local engine does once it has begun the lookup: also when the lookup
// finds nothing (a miss of 11) or finds the record locked. The server is
// told the real number, so the client keeps the current key itself.
template <class Lookup>
auto InKey(Channel& channel, int32_t keyNumber, Lookup lookup) {
  // The current key is one byte wide, so -1 or a number above 255 leaves it unchanged.
  auto take = [&] {
    if (keyNumber >= 0 && keyNumber <= 255) channel.currentKey = static_cast<uint8_t>(keyNumber);
  };
  try {
    auto result = lookup();
    // A result that missed with any number other than kErrNotFound does not change the current
    // key.
    if (!result.missed() || result.miss().number() == kErrNotFound) take();
    return result;
  } catch (const Error& error) {
    // The same outcomes can arrive as exceptions, which skip the test above; the error still goes
    // on to the caller.
    if (error.number() == kErrNotFound || error.number() == kErrBusy) take();
    throw;
  }
}

// Keeps a reference to the service and does not own it, so the service must outlive the backend.
class RemoteBackend final : public store::FileBackend {
 public:
  RemoteBackend(remote::RemoteService& remote, uint32_t serverChannel)
      : remote_(remote), serverChannel_(serverChannel) {}

  OrMiss<RecordView> Read(Channel&, int32_t readMode) override {
    // Only the low 16 bits of the mode are sent: 0x10001 arrives as 1.
    return ViewOf(remote::Read(remote_, serverChannel_, ModeField(readMode)));
  }

  // The key number goes out as given. A -1 is not replaced by the current key here, as
  // RemoteKeyRead does, and InKey then leaves the current key alone.
  OrMiss<RecordView> KeyRead(Channel& channel, CallerBytes key, int32_t keyNumber, int32_t readMode) override {
    return InKey(channel, keyNumber, [&] {
      return ViewOf(remote::KeyRead(remote_, serverChannel_, key.data, key.length, keyNumber, ModeField(readMode)));
    });
  }

  // Unlike RemoteIndexRead, this neither checks the index nor calls TakeIndex; the channel is left
  // untouched.
  OrMiss<RecordView> IndexRead(Channel&, uint32_t index, int32_t readMode) override {
    return ViewOf(remote::IndexRead(remote_, serverChannel_, index, ModeField(readMode)));
  }

  // The record number is not checked here, so callers must pass 1 or more: the cast would turn -1
  // into 4294967295.
  OrMiss<RecordView> RecordRead(Channel& channel, int32_t recordNumber, int32_t keyNumber, int32_t readMode) override {
    return InKey(channel, keyNumber, [&] {
      return ViewOf(remote::RecordRead(remote_, serverChannel_, static_cast<uint32_t>(recordNumber), keyNumber,
                                       ModeField(readMode)));
    });
  }

  // The kind goes to the server unchecked.
  OrMiss<void> GetKey(Channel&, store::KeyBuffer key, int32_t keyNumber, int32_t which) override {
    remote::GetKey(remote_, serverChannel_, key.data, key.length, keyNumber, static_cast<uint16_t>(which));
    // Reports success whenever the request returns, so a failure can reach the caller only as an
    // exception.
    return {};
  }

  OrMiss<void> KeySeek(Channel& channel, CallerBytes key, int32_t keyNumber) override {
    return InKey(channel, keyNumber,
                 [&] { return remote::KeySeek(remote_, serverChannel_, key.data, key.length, keyNumber); });
  }

  OrMiss<void> PositionSeek(Channel&, uint32_t position) override {
    return remote::PositionSeek(remote_, serverChannel_, position);
  }

  OrMiss<int64_t> NextPosition(Channel&, int32_t keyNumber) override {
    return Widened<int64_t>(remote::GetNextPosition(remote_, serverChannel_, keyNumber));
  }

  // Asks for a position without InKey, so the handle's current key does not move, in contrast to
  // KeySeek.
  OrMiss<int64_t> KeyPosition(Channel&, CallerBytes key, int32_t keyNumber) override {
    return Widened<int64_t>(remote::GetKeyPosition(remote_, serverChannel_, key.data, key.length, keyNumber));
  }

  OrMiss<int32_t> RecordNumber(Channel&, int32_t keyNumber) override {
    return Widened<int32_t>(remote::GetRecordNumber(remote_, serverChannel_, keyNumber));
  }

  // The server judges a read-only handle and the record's length.
  void Write(Channel&, CallerBytes record, bool replace) override {
    remote::Write(remote_, serverChannel_, record.data, record.length, replace);
  }

  // The last argument has no counterpart in the request and is ignored.
  void KeyWrite(Channel&, CallerBytes record, CallerBytes key, bool replace, bool) override {
    remote::KeyWrite(remote_, serverChannel_, record.data, record.length, key.data, key.length, replace);
  }

  void IndexWrite(Channel&, CallerBytes record, uint32_t index, bool replace) override {
    remote::IndexWrite(remote_, serverChannel_, record.data, record.length, index, replace);
  }

  void Remove(Channel&) override { remote::Remove(remote_, serverChannel_); }

  void KeyRemove(Channel&, CallerBytes key) override {
    remote::KeyRemove(remote_, serverChannel_, key.data, key.length);
  }

  void IndexRemove(Channel&, uint32_t index) override { remote::IndexRemove(remote_, serverChannel_, index); }

  void RecordRemove(Channel&, int32_t recordNumber, int32_t keyNumber) override {
    remote::RecordRemove(remote_, serverChannel_, static_cast<uint32_t>(recordNumber), keyNumber);
  }

  void Flush(Channel&) override { remote::Flush(remote_, serverChannel_); }

  void FileLock(Channel& channel, const store::LockWait&) override {
    remote::FileLock(remote_, serverChannel_);
    // Set only after the request has returned: if it raises, the file is not marked as held. The
    // flag is in the FileControl, not in the channel.
    channel.file->flags |= store::kFlagExclusiveUse;
  }

  void FileUnlock(Channel& channel, const store::LockWait&) override {
    remote::FileUnlock(remote_, serverChannel_);
    // Cleared only after the server has released the lock, so a failed request leaves the file
    // marked as held.
    channel.file->flags &= ~store::kFlagExclusiveUse;
  }

  void RecordUnlock(Channel&) override { remote::RecordUnlock(remote_, serverChannel_); }

  void PasswordSet(Channel&, std::span<const uint8_t> password, uint8_t kind) override {
    remote::PasswordSet(remote_, serverChannel_, password.data(), static_cast<int64_t>(password.size()), kind);
  }

  // The source must be a file of the same remote service, else 17: another
  // service's channel number means nothing to this server.
  void PasswordCopy(Channel& channel, Channel& source) override {
    // The cast gives null when the source has no backend or one of another class; the test below
    // refuses both before the pointer is used.
    const auto* from = dynamic_cast<const RemoteBackend*>(source.backend.get());
    if (source.file->fileType != store::kKindRemote || source.service != channel.service || from == nullptr) {
      RaiseError(kErrFileType);
    }
    // The server gets its own two channel numbers, target first and source second, and copies
    // between them; no password bytes pass through here.
    remote::PasswordCopy(remote_, serverChannel_, from->serverChannel_);
  }

  void PasswordRemove(Channel&) override { remote::PasswordRemove(remote_, serverChannel_); }

  void GetKeyLayout(Channel&, char* buffer, size_t* size) override {
    remote::GetKeyLayout(remote_, serverChannel_, buffer, size);
  }

  void GetRawKeyLayout(Channel&, void* buffer, size_t* size) override {
    remote::GetRawKeyLayout(remote_, serverChannel_, buffer, size);
  }

  void ExecuteDirection(Channel&, int32_t steps) override {
    // A negative step count keeps its bit pattern in the unsigned field: -1 travels as 4294967295.
    remote::ExecuteDirection(remote_, serverChannel_, static_cast<uint32_t>(steps));
  }

  uint64_t GetFileTime(Channel&, int32_t which) override {
    return remote::GetFileTime(remote_, serverChannel_, WhichField(which));
  }

  void SetFileTime(Channel&, uint64_t seconds, int32_t which) override {
    remote::SetFileTime(remote_, serverChannel_, seconds, WhichField(which));
  }

  // The server judges the item, whatever its value.
  int32_t GetFileInfo(Channel&, int32_t which) override {
    return remote::GetFileInfo(remote_, serverChannel_, WhichField(which));
  }

  void GetDictionaryInfo(Channel&, void* buffer, size_t* size, int32_t which) override {
    remote::GetDictionaryInfo(remote_, serverChannel_, buffer, size, WhichField(which));
  }

  void DictionaryRead(Channel&, int32_t element, void* buffer, size_t* size) override {
    remote::DictionaryRead(remote_, serverChannel_, static_cast<uint32_t>(element), buffer, size);
  }

  void DictionaryWrite(Channel& channel, int32_t element, CallerBytes entry) override {
    // Tested on the client before anything is sent, whereas Write leaves the judgement of a
    // read-only handle to the server.
    store::RefuseReadOnly(channel);
    remote::DictionaryWrite(remote_, serverChannel_, static_cast<uint32_t>(element), entry.data, entry.length);
  }

  void DictionaryRemove(Channel& channel, int32_t element) override {
    store::RefuseReadOnly(channel);
    remote::DictionaryRemove(remote_, serverChannel_, static_cast<uint32_t>(element));
  }

  // The wake signal is not used; the call consists of the request alone.
  void Purge(Channel&, store::WakeSignal*) override { remote::Purge(remote_, serverChannel_); }

  // The close request: the server forgets the channel, and the record lock
  // the handle holds there goes with it.
  void Close(Channel&) override { remote::Close(remote_, serverChannel_); }

 private:
  remote::RemoteService& remote_;
  // The number by which the server knows the open file. It is fixed at construction and stays
  // private, but PasswordCopy can read it from another backend of this class.
  uint32_t serverChannel_;
};

}  // namespace

// The class is local to this file, so other code obtains a backend here and sees it only as a
// store::FileBackend. The caller owns the result and must keep the service alive for as long as
// the backend is in use.
std::unique_ptr<store::FileBackend> MakeRemoteBackend(remote::RemoteService& remote, uint32_t serverChannel) {
  return std::make_unique<RemoteBackend>(remote, serverChannel);
}

}  // namespace velk
