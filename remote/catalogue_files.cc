// The catalogue's operations on files as a whole and on the service: open,
// close, create, erase, file locks, passwords and the option requests.
#include "remote/catalogue.h"

namespace velk::remote {

// Builds the requests that act on a file as a whole or on the service, and turns each reply into a
// return value or a raised error. Operations whose reply carries nothing but a status go through
// RequestStatus; the option getters and Open keep the reply, because they read a number from its
// body once the status has passed. Erase and FileCreate name the file by path, while the calls
// that take a channel need the serverChannel an earlier Open returned.
void Close(RemoteService& remote, uint32_t channel) {
  RequestStatus(remote, framing::kOpClose, {U32(channel)});
}

void Erase(RemoteService& remote, const char* path) {
  RequestStatus(remote, framing::kOpErase, {Text(path)});
}

void FileCreate(RemoteService& remote, const char* path, uint16_t fileType, uint32_t recordLength,
                uint32_t keyLength, uint32_t maxRecords, const char* keyDefinition,
                uint32_t options, uint32_t blockSizeKB, uint8_t separator) {
  // The list is in wire order and each wrapper fixes a field's width: 2 bytes for fileType, 1 for
  // separator, 4 for the other numbers. Changing either shifts the fields behind it.
  RequestStatus(remote, framing::kOpFileCreate,
                {Text(path), U16(fileType), U32(recordLength), U32(keyLength), U32(maxRecords),
                 Text(keyDefinition), U32(options), U32(blockSizeKB), U8(separator)});
}

void FileLock(RemoteService& remote, uint32_t channel) {
  RequestStatus(remote, framing::kOpFileLock, {U32(channel)});
}

void FileUnlock(RemoteService& remote, uint32_t channel) {
  RequestStatus(remote, framing::kOpFileUnlock, {U32(channel)});
}

int32_t GetLibOption(RemoteService& remote, uint16_t option) {
  const framing::Reply reply = Request(remote, framing::kOpGetLibOption, {U16(option)});
  // A negative status raises here, before the body is read as a value. The value is a separate
  // signed field, so a negative option value is not an error.
  framing::ReplyStatus(reply);
  return framing::ReplyI32(reply);
}

int32_t GetServiceOption(RemoteService& remote, uint16_t option) {
  const framing::Reply reply = Request(remote, framing::kOpGetServiceOption, {U16(option)});
  framing::ReplyStatus(reply);
  return framing::ReplyI32(reply);
}

OpenReply Open(RemoteService& remote, const char* path, uint16_t recordSize, const char* password,
               const char* remoteText, uint32_t mode) {
  const framing::Reply reply =
      Request(remote, framing::kOpOpen,
              {Text(path), U16(recordSize), Text(password), Text(remoteText), U32(mode)});
  // A successful status is itself the record length: status 128 with channel 7 gives {128, 7}.
  // Reading it before the channel lets a refused open raise its own error.
  const int32_t recordLength = framing::ReplyStatus(reply);
  return {recordLength, framing::ReplyU32(reply)};
}

void PasswordCopy(RemoteService& remote, uint32_t channel, uint32_t second) {
  RequestStatus(remote, framing::kOpPasswordCopy, {U32(channel), U32(second)});
}

void PasswordRemove(RemoteService& remote, uint32_t channel) {
  RequestStatus(remote, framing::kOpPasswordRemove, {U32(channel)});
}

void PasswordSet(RemoteService& remote, uint32_t channel, const void* password, int64_t length,
                 uint8_t kind) {
  RequestStatus(remote, framing::kOpPasswordSet, {U32(channel), Data(password, length), U8(kind)});
}

void RecordUnlock(RemoteService& remote, uint32_t channel) {
  RequestStatus(remote, framing::kOpRecordUnlock, {U32(channel)});
}

void SetLibOption(RemoteService& remote, uint16_t option, uint32_t value) {
  RequestStatus(remote, framing::kOpSetLibOption, {U16(option), U32(value)});
}

void SetServiceOption(RemoteService& remote, uint16_t option, uint32_t value) {
  RequestStatus(remote, framing::kOpSetServiceOption, {U16(option), U32(value)});
}

}  // namespace velk::remote
