/*
 * Prepares the parameters of one engine call: it binds the file's and handle's state, settles
 * which key is meant and puts the caller's key value into the handle's search buffer.
 * PutCallerBytes has to run before ApplyPaddedKeyRule, which tests and then overwrites the length
 * byte the former stored.
 */
#include "keyed/engine_call.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"

namespace velk::keyed {
namespace {

constexpr uint8_t kPadKeys = 0x04;  // FileFlags bit 2
constexpr int32_t kReadAndLockMode = 2;
constexpr int32_t kFindMode = 4;

}  // namespace

uint8_t VerbOfReadMode(int32_t readMode) {
  if (readMode == kReadAndLockMode) return kVerbReadLock;
  if (readMode == kFindMode) return kVerbFind;
  return kVerbRead;
}

EngineCall::EngineCall(store::FileControl& f, store::Channel& c)
    : file(f),
      channel(c),
      tables(KeyTablesOf(f)),
      fileState(FileStateOf(f)),
      keyTable(KeyPositionsOf(c)) {}

KeyFormat EngineCall::Format() const {
  KeyFormat format;
  format.separator = channel.separator;
  format.padKeys = (file.fileFlags & kPadKeys) != 0;
  format.autoIncrement = static_cast<int32_t>(file.autoIncrement);
  return format;
}

int ResolveKey(EngineCall& call, int32_t keyNumber, bool storageOrderAllowed) {
  // The substitution comes first, so a handle whose current key is kStorageOrder is treated just
  // like a caller passing that number.
  if (keyNumber == kCurrentKey) keyNumber = call.channel.currentKey;
  if (keyNumber == kStorageOrder && storageOrderAllowed) return kStorageOrder;
  if (!KeyExists(call.tables, keyNumber)) RaiseError(kErrInvalidKeyDefinition);
  return keyNumber;
}

void PutCallerBytes(EngineCall& call, const uint8_t* bytes, int32_t length) {
  std::span<uint8_t> s = call.SearchKey();
  // One byte of the buffer holds the length, so a buffer of 11 bytes takes at most 10 key bytes.
  if (length < 0 || static_cast<size_t>(length) >= s.size() || length > 255) {
    RaiseError(kErrStringLength);
  }
  // Clearing the whole buffer keeps the tail of a longer earlier key out of comparisons, which
  // cover all keySize bytes.
  std::fill(s.begin(), s.end(), 0);
  s[0] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(s.data() + 1, bytes, static_cast<size_t>(length));
}

void ApplyPaddedKeyRule(EngineCall& call, int k) {
  if (call.mode != LocateMode::kKey || !(call.file.fileFlags & kPadKeys)) return;
  const int keySize = call.tables.keys[k].keySize;
  std::span<uint8_t> s = call.SearchKey();
  if (s[0] >= keySize + 1) RaiseError(kErrStringLength);
  // With keySize 10, a caller's length of 3 becomes 10, or 6 when the key has a suffix; 11 was
  // refused above.
  s[0] = static_cast<uint8_t>(KeyHasSuffix(call.tables, k) ? keySize - 4 : keySize);
}

}  // namespace velk::keyed
