// The bytes a file server sends, from the fuzzer, fed to a remote service
// while it makes a mix of calls. The service connects through a platform
// whose ConnectTcp hands out one end of a socket pair; the other end carries
// the next part of the input (the token answer, the set-up reply, then the
// replies) and is shut for writing, so that every read ends in data or the
// end of the stream, never a wait. Once the parts are used up a reconnection
// is refused.
//
// VELK_FUZZ_TRACE=1 in the environment prints every call's result.
//
// Input: byte 0 gives the number of calls n (mod 48); bytes 1..n pick them
// (low six bits: the call, bit 7: a small buffer); the rest is the server's
// stream, cut into the parts of successive connections at each kBreak.
//
// Beyond no crash, hang, over-read or leak, every call must return 1 or an
// error code (an open: 0 or more), and a successful call must hand over a
// result its request allows: a block that can be read to its length, data
// no longer than the buffer announced.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/platform/fault_platform.h"
#include "velk.h"

namespace {

constexpr std::string_view kBreak = "<<reconnect>>";

// Hands the parts of the server's stream out to successive connections.
class ScriptedPeers final : public velk::testing::FaultPlatform {
 public:
  void Begin(std::vector<std::string> parts) {
    std::lock_guard<std::mutex> lock(mutex_);
    parts_ = std::move(parts);
    next_ = 0;
  }

  // Closes the server ends: later writes of the client fail.
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const int fd : peers_) ::close(fd);
    peers_.clear();
  }

  int ConnectTcp(const char*, uint16_t, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ >= parts_.size()) return -ECONNREFUSED;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
      return -errno;
    }
    // The part goes in whole when it fits the socket's buffer; what does not
    // fit is left out (the client then meets the end of the stream sooner).
    const std::string& part = parts_[next_++];
    const int room = 1 << 20;
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    size_t sent = 0;
    while (sent < part.size()) {
      const ssize_t n = ::send(ends[1], part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);
    peers_.push_back(ends[1]);
    return ends[0];
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> parts_;
  size_t next_ = 0;
  std::vector<int> peers_;
};

ScriptedPeers& Peers() {
  static ScriptedPeers* const peers = [] {
    auto* made = new ScriptedPeers;
    velk::platform::SetCurrentForTesting(made);
    VelkLibInit(0);
    return made;
  }();
  return *peers;
}

[[noreturn]] void Fail(const char* call, const char* what, int code) {
  std::fprintf(stderr, "remote_reply_fuzz: %s: %s (code %d)\n", call, what, code);
  std::abort();
}

// VELK_FUZZ_TRACE=1 prints every call's result, to see what an input does.
const bool kTrace = std::getenv("VELK_FUZZ_TRACE") != nullptr;

// 1 or an error code.
void CheckCode(const char* call, int code) {
  if (kTrace) std::fprintf(stderr, "%s: %d\n", call, code);
  if (code != 1 && code >= 0) Fail(call, "returned neither 1 nor an error code", code);
}

// A successful read hands over a block that can be read to its length.
void CheckBlock(const char* call, int code, const DataRef& record) {
  CheckCode(call, code);
  if (code != 1) return;
  if (record.length < 0 || record.data == nullptr) Fail(call, "returned no valid block", code);
  volatile uint8_t sum = 0;
  const auto* bytes = static_cast<const uint8_t*>(record.data);
  for (int32_t i = 0; i < record.length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
}

// A successful buffer call stores no more than the buffer could take.
void CheckFits(const char* call, int code, size_t size, size_t capacity) {
  CheckCode(call, code);
  if (code == 1 && size > capacity) Fail(call, "stored more than the buffer holds", code);
}

struct Session {
  int service = 0;
  int handle = 0;
  bool small = false;  // a buffer of 8 bytes instead of 512
  char buffer[512];
  size_t capacity() const { return small ? 8 : sizeof buffer; }
};

DataRef Key() { return {3, const_cast<char*>("abc")}; }

void OneCall(Session& s, unsigned which) {
  DataRef record{0, nullptr};
  DataRef key = Key();
  size_t size = s.capacity();
  int64_t position = 0;
  int value = 0;
  uint64_t time = 0;
  switch (which) {
    case 0: {
      int handle = 0;
      const int code = VelkOpen(s.service, &handle, "remote.vk", 0, nullptr, "text", 0);
      if (kTrace) std::fprintf(stderr, "VelkOpen: %d\n", code);
      if (code >= 0) s.handle = handle;
      return;
    }
    case 1: CheckCode("VelkClose", VelkClose(s.handle)); return;
    case 2: CheckBlock("VelkRead", VelkRead(s.handle, &record, 0), record); return;
    case 3: CheckBlock("VelkKeyRead", VelkKeyRead(s.handle, &record, &key, -1, 0), record); return;
    case 4: CheckBlock("VelkIndexRead", VelkIndexRead(s.handle, &record, 7, 1), record); return;
    case 5: CheckBlock("VelkRecordRead", VelkRecordRead(s.handle, &record, 2, 0, 2), record); return;
    case 6: {
      DataRef out{static_cast<int32_t>(s.capacity()), s.buffer};
      const int code = VelkGetKey(s.handle, &out, 0, 2);
      CheckFits("VelkGetKey", code, static_cast<size_t>(out.length), s.capacity());
      return;
    }
    case 7: CheckCode("VelkKeySeek", VelkKeySeek(s.handle, &key, 1)); return;
    case 8: CheckCode("VelkPositionSeek", VelkPositionSeek(s.handle, 7)); return;
    case 9: CheckCode("VelkGetPosition", VelkGetPosition(s.handle, &position)); return;
    case 10: CheckCode("VelkGetNextPosition", VelkGetNextPosition(s.handle, 0, &position)); return;
    case 11:
      CheckCode("VelkGetKeyPosition", VelkGetKeyPosition(s.handle, &key, 0, &position));
      return;
    case 12: CheckCode("VelkGetRecordNumber", VelkGetRecordNumber(s.handle, &value, 0)); return;
    case 13: CheckCode("VelkWrite", VelkWrite(s.handle, &key, 1)); return;
    case 14: CheckCode("VelkKeyWrite", VelkKeyWrite(s.handle, &key, &key, 0)); return;
    case 15: CheckCode("VelkIndexWrite", VelkIndexWrite(s.handle, &key, 3, 1)); return;
    case 16: CheckCode("VelkRemove", VelkRemove(s.handle)); return;
    case 17: CheckCode("VelkKeyRemove", VelkKeyRemove(s.handle, &key)); return;
    case 18: CheckCode("VelkIndexRemove", VelkIndexRemove(s.handle, 3)); return;
    case 19: CheckCode("VelkRecordRemove", VelkRecordRemove(s.handle, 1, 0)); return;
    case 20: CheckCode("VelkFlush", VelkFlush(s.handle)); return;
    case 21: CheckCode("VelkFileLock", VelkFileLock(s.handle)); return;
    case 22: CheckCode("VelkFileUnlock", VelkFileUnlock(s.handle)); return;
    case 23: CheckCode("VelkRecordUnlock", VelkRecordUnlock(s.handle)); return;
    case 24: CheckCode("VelkPasswordSet", VelkPasswordSet(s.handle, "secret", 6, 1)); return;
    case 25: CheckCode("VelkPasswordCopy", VelkPasswordCopy(s.handle, s.handle)); return;
    case 26: CheckCode("VelkPasswordRemove", VelkPasswordRemove(s.handle)); return;
    case 27: CheckCode("VelkErase", VelkErase(s.service, "gone.vk")); return;
    case 28: CheckCode("VelkPurge", VelkPurge(s.handle)); return;
    case 29: CheckCode("VelkGetFileTime", VelkGetFileTime(s.handle, &time, 1)); return;
    case 30: CheckCode("VelkSetFileTime", VelkSetFileTime(s.handle, 1000, 2)); return;
    case 31: CheckCode("VelkGetFileInfo", VelkGetFileInfo(s.handle, 2, &value)); return;
    case 32: {
      const int code = VelkGetDictionaryInfo(s.handle, s.buffer, &size, 0);
      CheckFits("VelkGetDictionaryInfo", code, size, s.capacity());
      return;
    }
    case 33: {
      size = 0;
      const int code = VelkGetDictionaryInfo(s.handle, nullptr, &size, 2);
      CheckFits("VelkGetDictionaryInfo without a buffer", code, size, 0);
      return;
    }
    case 34: {
      const int code = VelkDictionaryRead(s.handle, 1, s.buffer, &size);
      CheckFits("VelkDictionaryRead", code, size, s.capacity());
      return;
    }
    case 35: CheckCode("VelkDictionaryWrite", VelkDictionaryWrite(s.handle, 1, "entry", 5)); return;
    case 36: CheckCode("VelkDictionaryRemove", VelkDictionaryRemove(s.handle, 1)); return;
    case 37: {
      const int code = VelkGetKeyLayout(s.handle, s.buffer, &size);
      CheckFits("VelkGetKeyLayout", code, size, s.capacity());
      return;
    }
    case 38: {
      const int code = VelkGetRawKeyLayout(s.handle, s.buffer, &size);
      CheckFits("VelkGetRawKeyLayout", code, size, s.capacity());
      return;
    }
    case 39: CheckCode("VelkExecuteDirection", VelkExecuteDirection(s.handle, 3)); return;
    case 40:
      CheckCode("VelkFileCreate",
                VelkFileCreate(s.service, "new.vk", 1, 100, 8, 0, "[0:1:8]", 0, 0, 0));
      return;
    case 41: CheckCode("VelkGetLibOption", VelkGetLibOption(s.service, 4, &value)); return;
    case 42: CheckCode("VelkSetLibOption", VelkSetLibOption(s.service, 4, 3)); return;
    case 43: CheckCode("VelkGetServiceOption", VelkGetServiceOption(s.service, 0, &value)); return;
    case 44: CheckCode("VelkSetServiceOption", VelkSetServiceOption(s.service, 0, 1)); return;
    default: return;
  }
}

std::vector<std::string> SplitParts(std::string_view stream) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t at = stream.find(kBreak);
    parts.emplace_back(stream.substr(0, at));
    if (at == std::string_view::npos) return parts;
    stream.remove_prefix(at + kBreak.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ScriptedPeers& peers = Peers();
  const size_t calls = std::min<size_t>(data[0] % 48, size - 1);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + calls,
                                size - 1 - calls);
  peers.Begin(SplitParts(stream));
  Session s;
  if (VelkCreateService(&s.service, "127.0.0.1", 7400, 0, nullptr, "one", "two") == 1) {
    OneCall(s, 0);
    for (size_t i = 0; i < calls; ++i) {
      s.small = (data[1 + i] & 0x80) != 0;
      OneCall(s, data[1 + i] & 0x3F);
    }
    CheckCode("VelkDestroyService", VelkDestroyService(s.service));
  }
  peers.End();
  return 0;
}
