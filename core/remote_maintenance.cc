// The remote branches of the maintenance and information calls.
#include "core/call_frame.h"
#include "core/remote_calls.h"
#include "core/remote_support.h"
#include "remote/catalogue.h"

namespace velk {
namespace {

uint16_t WhichField(int which) { return static_cast<uint16_t>(which); }

}  // namespace

int RemoteErase(ServiceRecord& call, const char* path) {
  HoldHandleTable(call);
  remote::Erase(RemoteOf(call), path);
  ReleaseHandleTable(call);
  return 1;
}

int RemotePurge(ServiceRecord& call) {
  remote::Purge(RemoteOf(call), ServerChannel(call));
  return 1;
}

int RemoteGetDictionaryInfo(ServiceRecord& call, void* buffer, size_t* size, int which) {
  remote::GetDictionaryInfo(RemoteOf(call), ServerChannel(call), buffer, size, WhichField(which));
  return 1;
}

int RemoteDictionaryRead(ServiceRecord& call, int element, void* buffer, size_t* size) {
  remote::DictionaryRead(RemoteOf(call), ServerChannel(call), static_cast<uint32_t>(element),
                         buffer, size);
  return 1;
}

int RemoteDictionaryWrite(ServiceRecord& call, int element, const void* data, int length) {
  RefuseReadOnly(call);
  remote::DictionaryWrite(RemoteOf(call), ServerChannel(call), static_cast<uint32_t>(element),
                          data, length);
  return 1;
}

int RemoteDictionaryRemove(ServiceRecord& call, int element) {
  RefuseReadOnly(call);
  remote::DictionaryRemove(RemoteOf(call), ServerChannel(call), static_cast<uint32_t>(element));
  return 1;
}

}  // namespace velk
