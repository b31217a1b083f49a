#include "server/dispatch.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/operation_codes.h"
#include "core/write_back.h"
#include "server/paths.h"
#include "velk.h"

namespace velk::server {
namespace {

namespace op = framing;

// The first buffer a buffer call gets; a result that needs more (and fits
// the caller's announced capacity) is fetched again with exactly its size.
constexpr size_t kFirstBuffer = 64 * 1024;

// A byte to point at for empty data: the C API refuses null pointers.
uint8_t emptyData = 0;

class Call {
 public:
  Call(const DecodedRequest& request, SessionFiles& files, const SessionPolicy& policy,
       HandleBudget& budget, ReplyBuilder& reply, PathRefusal& refusal)
      : r_(request), files_(files), policy_(policy), budget_(budget), reply_(reply),
        refusal_(refusal) {}

  void Run();

 private:
  uint64_t U(size_t i) const { return r_.fields[i].value; }
  // The client's casts undone: u32 fields that carry C ints, and u16 fields
  // that carry C ints or shorts (sign-extended, so -1 stays -1).
  int I32(size_t i) const { return static_cast<int32_t>(static_cast<uint32_t>(U(i))); }
  int S16(size_t i) const { return static_cast<int16_t>(static_cast<uint16_t>(U(i))); }
  const char* Text(size_t i) const { return r_.fields[i].Text(); }
  DataRef In(size_t i) const {
    const auto bytes = r_.fields[i].bytes;
    void* at = bytes.empty() ? &emptyData : const_cast<uint8_t*>(bytes.data());
    return DataRef{static_cast<int32_t>(bytes.size()), at};
  }
  int HandleOf(uint32_t channel) const {
    const auto found = files_.channels.find(channel);
    return found == files_.channels.end() ? 0 : found->second;
  }
  // The handle of the request's channel (its first field); 0, which the C
  // API answers with -184 after its plain checks, when unknown.
  int H() const { return HandleOf(static_cast<uint32_t>(U(0))); }

  // Status of a call whose only result is its return code.
  void Done(int rc) {
    if (rc < 0) reply_.Status(rc);
  }
  // A call that changes a file: held exclusively, its changes are written
  // back before the reply acknowledges them.
  void Changed(int rc) {
    if (rc >= 0 && policy_.durableExclusive) rc = WriteBackHeldFile(H());
    Done(rc);
  }
  void Record(int rc, const DataRef& record) {
    if (rc < 0) return reply_.Status(rc);
    reply_.Data(record.data, static_cast<size_t>(std::max(record.length, 0)));
  }
  // The values are taken by reference: they are read after the engine call
  // that is the other argument has stored them.
  template <class Value>
  void Value32(int rc, const Value& value) {
    if (rc < 0) return reply_.Status(rc);
    reply_.U32(static_cast<uint32_t>(value));
  }
  template <class Value>
  void Value64(int rc, const Value& value) {
    if (rc < 0) return reply_.Status(rc);
    reply_.U64(static_cast<uint64_t>(value));
  }
  // Data into a buffer of the caller whose capacity the request announced:
  // the engine decides "fits" against that capacity, without the server
  // ever allocating more than the result needs.
  template <class Engine>
  void IntoBuffer(uint64_t capacity, Engine engine) {
    std::vector<uint8_t>& buffer = files_.scratch;
    size_t size = static_cast<size_t>(std::min<uint64_t>(capacity, kFirstBuffer));
    buffer.resize(std::max<size_t>(size, 1));
    int rc = engine(buffer.data(), &size);
    if (rc == -47 && size <= capacity && size <= kMaxReplyLength) {
      buffer.resize(std::max<size_t>(size, 1));
      rc = engine(buffer.data(), &size);
    }
    if (rc == -47) {
      reply_.Status(-47);
      reply_.U32(static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX)));
      return;
    }
    if (rc < 0) return reply_.Status(rc);
    reply_.Data(buffer.data(), size);
  }
  bool Path(size_t i, std::string& path) {
    const std::optional<std::string> normal = NormalisePath(Text(i), &refusal_.rule);
    if (!normal) {
      reply_.Status(kStatusPathRefused);
      return false;
    }
    path = policy_.base + *normal;
    return true;
  }
  bool Writer() {
    if (!policy_.readOnly) return true;
    reply_.Status(kStatusRefused);
    return false;
  }
  void Open();
  void Close();
  void RawKeyLayout();

  const DecodedRequest& r_;
  SessionFiles& files_;
  const SessionPolicy& policy_;
  HandleBudget& budget_;
  ReplyBuilder& reply_;
  PathRefusal& refusal_;
};

void Call::Open() {
  const bool passwordGiven = r_.fields[2].present;
  uint32_t mode = static_cast<uint32_t>(U(4));
  constexpr uint32_t kPasswordGiven = 0x400000;
  if (((mode & kPasswordGiven) != 0) != passwordGiven) return reply_.Status(kStatusMalformed);
  mode &= ~kPasswordGiven;
  if (policy_.readOnly) mode |= 0x04;
  if (files_.channels.size() >= policy_.maxHandles) return reply_.Status(kStatusNoRoom);
  std::string path;
  if (!Path(0, path)) return;
  if (!budget_.Take()) return reply_.Status(kStatusNoRoom);
  int handle = 0;
  const int rc = VelkOpen(files_.service, &handle, path.c_str(), static_cast<short>(S16(1)),
                          Text(2), nullptr, static_cast<int>(mode));
  if (rc < 0) {
    budget_.Give();
    return reply_.Status(rc);
  }
  const uint32_t channel = files_.nextChannel++;
  files_.channels[channel] = handle;
  reply_.Status(rc);
  reply_.U32(channel);
}

void Call::Close() {
  const uint32_t channel = static_cast<uint32_t>(U(0));
  const int handle = HandleOf(channel);
  const int rc = VelkClose(handle);
  if (files_.channels.erase(channel) != 0) budget_.Give();
  Done(rc);
}

void Call::RawKeyLayout() {
  // The engine leaves the size alone on success: a probe with no room
  // learns the descriptor's length first.
  const int h = H();
  uint8_t probe = 0;
  size_t needed = 0;
  int rc = VelkGetRawKeyLayout(h, &probe, &needed);
  if (rc != -47) return Done(rc < 0 ? rc : -121);
  if (needed > U(1)) {
    reply_.Status(-47);
    reply_.U32(static_cast<uint32_t>(needed));
    return;
  }
  std::vector<uint8_t>& buffer = files_.scratch;
  buffer.resize(std::max<size_t>(needed, 1));
  size_t size = needed;
  rc = VelkGetRawKeyLayout(h, buffer.data(), &size);
  if (rc < 0) return reply_.Status(rc);
  reply_.Data(buffer.data(), needed);
}

void Call::Run() {
  const int svc = files_.service;
  DataRef record{0, nullptr};
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  std::string path;
  switch (r_.operation) {
    case op::kOpClose: return Close();
    case op::kOpDictionaryRead:
      return IntoBuffer(U(2), [&](void* b, size_t* s) { return VelkDictionaryRead(H(), I32(1), b, s); });
    case op::kOpDictionaryRemove:
      if (Writer()) Changed(VelkDictionaryRemove(H(), I32(1)));
      return;
    case op::kOpDictionaryWrite:
      if (Writer()) Changed(VelkDictionaryWrite(H(), I32(1), In(2).data, In(2).length));
      return;
    case op::kOpErase:
      if (Writer() && Path(0, path)) Done(VelkErase(svc, path.c_str()));
      return;
    case op::kOpExecuteDirection: return Done(VelkExecuteDirection(H(), I32(1)));
    case op::kOpFileCreate:
      if (Writer() && Path(0, path)) {
        Done(VelkFileCreate(svc, path.c_str(), S16(1), static_cast<unsigned>(U(2)),
                            static_cast<unsigned>(U(3)), static_cast<unsigned>(U(4)), Text(5),
                            static_cast<unsigned>(U(6)), static_cast<unsigned>(U(7)),
                            static_cast<unsigned char>(U(8))));
      }
      return;
    case op::kOpFileLock: return Done(VelkFileLock(H()));
    case op::kOpFileUnlock: return Done(VelkFileUnlock(H()));
    case op::kOpFlush: return Done(VelkFlush(H()));
    case op::kOpGetDictionaryInfo:
      return IntoBuffer(U(1), [&](void* b, size_t* s) { return VelkGetDictionaryInfo(H(), b, s, S16(2)); });
    case op::kOpGetFileInfo: return Value32(VelkGetFileInfo(H(), S16(1), &i32), i32);
    case op::kOpGetKey:
      return IntoBuffer(U(1), [&](void* b, size_t* s) {
        DataRef key{static_cast<int32_t>(std::min<size_t>(*s, INT32_MAX)), b};
        const int rc = VelkGetKey(H(), &key, I32(2), S16(3));
        *s = static_cast<size_t>(std::max(key.length, 0));
        return rc;
      });
    case op::kOpGetKeyLayout:
      return IntoBuffer(U(1), [&](void* b, size_t* s) { return VelkGetKeyLayout(H(), static_cast<char*>(b), s); });
    case op::kOpGetKeyPosition: {
      const DataRef key = In(1);
      return Value64(VelkGetKeyPosition(H(), &key, I32(2), &i64), i64);
    }
    case op::kOpGetLibOption: return Value32(VelkGetLibOption(svc, S16(0), &i32), i32);
    case op::kOpGetNextPosition:
      return Value64(VelkGetNextPosition(H(), I32(1), &i64), i64);
    case op::kOpGetRawKeyLayout: return RawKeyLayout();
    case op::kOpGetRecordNumber: return Value32(VelkGetRecordNumber(H(), &i32, I32(1)), i32);
    case op::kOpGetServiceOption: return Value32(VelkGetServiceOption(svc, S16(0), &i32), i32);
    case op::kOpIndexRead: return Record(VelkIndexRead(H(), &record, U(1), S16(2)), record);
    case op::kOpIndexRemove: return Changed(VelkIndexRemove(H(), U(1)));
    case op::kOpIndexWrite: {
      const DataRef data = In(1);
      return Changed(VelkIndexWrite(H(), &data, U(2), static_cast<int>(U(3))));
    }
    case op::kOpKeyRead: {
      const DataRef key = In(1);
      return Record(VelkKeyRead(H(), &record, &key, I32(2), S16(3)), record);
    }
    case op::kOpKeyRemove: {
      const DataRef key = In(1);
      return Changed(VelkKeyRemove(H(), &key));
    }
    case op::kOpKeySeek: {
      const DataRef key = In(1);
      return Done(VelkKeySeek(H(), &key, I32(2)));
    }
    case op::kOpKeyWrite: {
      const DataRef data = In(1), key = In(2);
      return Changed(VelkKeyWrite(H(), &data, &key, static_cast<int>(U(3))));
    }
    case op::kOpOpen: return Open();
    case op::kOpPasswordCopy:
      return Changed(VelkPasswordCopy(H(), HandleOf(static_cast<uint32_t>(U(1)))));
    case op::kOpPasswordRemove:
      if (Writer()) Changed(VelkPasswordRemove(H()));
      return;
    case op::kOpPasswordSet:
      if (Writer()) {
        const DataRef secret = In(1);
        Changed(VelkPasswordSet(H(), static_cast<const char*>(secret.data),
                                static_cast<size_t>(secret.length), static_cast<uint8_t>(U(2))));
      }
      return;
    case op::kOpPositionSeek: return Done(VelkPositionSeek(H(), U(1)));
    case op::kOpPurge: return Changed(VelkPurge(H()));
    case op::kOpRead: return Record(VelkRead(H(), &record, S16(1)), record);
    case op::kOpRecordRead:
      return Record(VelkRecordRead(H(), &record, I32(1), I32(2), S16(3)), record);
    case op::kOpRecordRemove: return Changed(VelkRecordRemove(H(), I32(1), I32(2)));
    case op::kOpRecordUnlock: return Done(VelkRecordUnlock(H()));
    case op::kOpRemove: return Changed(VelkRemove(H()));
    case op::kOpSetFileTime: return Done(VelkSetFileTime(H(), U(1), S16(2)));
    case op::kOpSetLibOption:
      // Library options are the whole server's. Clients may tune 0..5 at
      // most: 6 would switch off the locks that every other user of the
      // files relies on, and durable mode (7) and the file map (8) are the
      // choice of whoever runs the server. Numbers no option has go on to
      // the library, which refuses them as it does locally.
      if (!Writer()) return;
      if (!policy_.allowLibOptions || (S16(0) > VELK_LIB_SEGMENT_MB && S16(0) <= VELK_LIB_MEMORY_MAP)) {
        return reply_.Status(kStatusRefused);
      }
      return Done(VelkSetLibOption(svc, S16(0), I32(1)));
    case op::kOpSetServiceOption:
      if (Writer()) Done(VelkSetServiceOption(svc, S16(0), I32(1)));
      return;
    case op::kOpWrite: {
      const DataRef data = In(1);
      return Changed(VelkWrite(H(), &data, static_cast<int>(U(2))));
    }
    case op::kOpGetFileTime: return Value64(VelkGetFileTime(H(), &u64, S16(1)), u64);
    default: return reply_.Status(kStatusUnsupported);
  }
}

}  // namespace

void Serve(const DecodedRequest& request, SessionFiles& files, const SessionPolicy& policy,
           HandleBudget& budget, ReplyBuilder& reply, PathRefusal& refusal) {
  Call(request, files, policy, budget, reply, refusal).Run();
}

void CloseAll(SessionFiles& files, HandleBudget& budget) {
  for (const auto& [channel, handle] : files.channels) {
    VelkClose(handle);
    budget.Give();
  }
  files.channels.clear();
}

}  // namespace velk::server
