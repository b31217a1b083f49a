// Exactly-once across broken connections: a proxy between the client and
// velk-server cuts the connection of one exchange in the middle of the
// request, after the request but before its reply, or in the middle of the
// reply. The client reconnects and sends the same request again; the server
// answers it from its replay slot (or runs it the one time it arrived
// whole). For every call that must not run twice, the result and a check
// afterwards show what a second run would have given. Also: a call that runs
// longer than the client's stall limit, resent while it runs, is answered
// once it ends, and of the reconnections queued meanwhile only the newest is
// served.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/framing.h"
#include "common/operation_codes.h"
#include "remote/connection.h"
#include "server/counter_records.h"
#include "server/cutting_proxy.h"
#include "server/header_lock.h"
#include "server/raw_client.h"
#include "server/server_process.h"
#include "temp_dir.h"
#include "verify/file_verifier.h"
#include "velk.h"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRecordLength = kCounterRecordLength;

// What the cases share: the remote service (through the proxy) and its
// handles on a keyed file with the key in the record, one with the key
// kept apart, and an indexed file.
struct World {
  int service = 0, keyed = 0, separate = 0, indexed = 0;
  int opened = 0, extra = 0, count = 0, element = 0;
  int proxyPort = 0;
};

int Write(int handle, int n) { return WriteRecord(handle, n); }
int KeyRead(int handle, int n) { return ReadRecord(handle, n); }
int KeyRemove(int handle, int n) {
  const std::string record = RecordOf(n);
  DataRef key{7, const_cast<char*>(record.data())};
  return VelkKeyRemove(handle, &key);
}
int Count(int handle) {
  int value = -1;
  return VelkGetFileInfo(handle, 2, &value) == 1 ? value : -1;
}
int IndexWrite(int handle, uint64_t index) {
  std::string record = "index " + std::to_string(index);
  DataRef data{static_cast<int32_t>(record.size()), record.data()};
  return VelkIndexWrite(handle, &data, index, 0);
}
int DictionaryRead(int handle, int element) {
  char buffer[256];
  size_t size = sizeof buffer;
  return VelkDictionaryRead(handle, element, buffer, &size);
}
int OpenOther(World& w) {
  return VelkOpen(w.service, &w.opened, "o.dat", 0, nullptr, nullptr, 0);
}

struct Case {
  const char* call;
  std::function<void(World&)> prepare;
  std::function<int(World&)> run;
  int expected;  // a second run would have given something else
  std::function<void(World&)> check;
};

const Case kCases[] = {
    {"VelkWrite", [](World&) {}, [](World& w) { return Write(w.keyed, 1); }, 1,
     [](World& w) { EXPECT_EQ(Write(w.keyed, 1), -12); }},
    {"VelkKeyWrite", [](World&) {},
     [](World& w) {
       std::string record(20, 's'), key = "KEY0000001";
       DataRef data{20, record.data()}, k{10, key.data()};
       return VelkKeyWrite(w.separate, &data, &k, 0);
     },
     1, [](World& w) { EXPECT_EQ(Count(w.separate), 1); }},
    // An indexed file's slot is written whatever the flag: the result and
    // the record tell.
    {"VelkIndexWrite", [](World&) {}, [](World& w) { return IndexWrite(w.indexed, 5); }, 1,
     [](World& w) {
       DataRef out{0, nullptr};
       ASSERT_EQ(VelkIndexRead(w.indexed, &out, 5, 0), 1);
       EXPECT_EQ(std::string(static_cast<const char*>(out.data), 7), "index 5");
     }},
    {"VelkKeyRemove", [](World& w) { ASSERT_EQ(Write(w.keyed, 2), 1); },
     [](World& w) { return KeyRemove(w.keyed, 2); }, 1, [](World& w) { EXPECT_EQ(KeyRead(w.keyed, 2), -12); }},
    {"VelkRemove",
     [](World& w) {
       ASSERT_EQ(Write(w.keyed, 3), 1);
       ASSERT_EQ(Write(w.keyed, 4), 1);
       ASSERT_EQ(KeyRead(w.keyed, 3), 1);
       w.count = Count(w.keyed);
     },
     [](World& w) { return VelkRemove(w.keyed); }, 1,
     [](World& w) {
       EXPECT_EQ(Count(w.keyed), w.count - 1);
       EXPECT_EQ(KeyRead(w.keyed, 3), -12);
       EXPECT_EQ(KeyRead(w.keyed, 4), 1) << "a second record gone";
     }},
    {"VelkRecordRemove",
     [](World& w) {
       ASSERT_EQ(Write(w.keyed, 0), 1);
       w.count = Count(w.keyed);
     },
     [](World& w) { return VelkRecordRemove(w.keyed, 1, 0); }, 1,
     [](World& w) {
       EXPECT_EQ(Count(w.keyed), w.count - 1);
       EXPECT_EQ(KeyRead(w.keyed, 0), -12);
       EXPECT_EQ(KeyRead(w.keyed, 1), 1) << "the next record gone too";
     }},
    // By index in a keyed file (its storage order): a second run finds no
    // live record there.
    {"VelkIndexRemove",
     [](World& w) {
       ASSERT_EQ(Write(w.keyed, 7), 1);
       DataRef out{0, nullptr};
       for (w.element = 0; w.element < 100; ++w.element) {
         if (VelkIndexRead(w.keyed, &out, uint64_t(w.element), 0) == 1 &&
             std::string(static_cast<const char*>(out.data), size_t(out.length)) == RecordOf(7)) {
           break;
         }
       }
       ASSERT_LT(w.element, 100);
     },
     [](World& w) { return VelkIndexRemove(w.keyed, uint64_t(w.element)); }, 1,
     [](World& w) {
       EXPECT_EQ(VelkIndexRemove(w.keyed, uint64_t(w.element)), -12);
       EXPECT_EQ(KeyRead(w.keyed, 7), -12);
     }},
    {"VelkDictionaryWrite at one past the end",
     [](World& w) {
       // The chain's head entry first, when the file has no dictionary.
       if (DictionaryRead(w.keyed, 0) != 1) {
         ASSERT_EQ(VelkDictionaryWrite(w.keyed, 0, "\x08<header>", 9), 1);
       }
       w.element = 1;
       while (DictionaryRead(w.keyed, w.element) == 1) ++w.element;
     },
     [](World& w) { return VelkDictionaryWrite(w.keyed, w.element, "\x04VARx\x04CUST", 10); },
     1,
     [](World& w) {
       EXPECT_EQ(DictionaryRead(w.keyed, w.element), 1);
       EXPECT_EQ(DictionaryRead(w.keyed, w.element + 1), -12) << "two entries appended";
     }},
    {"VelkFileCreate", [](World&) {},
     [](World& w) { return VelkFileCreate(w.service, "new.dat", 1, 20, 0, 0, "[0:1:4]", 0, 1, 0); }, 1,
     [](World& w) {
       EXPECT_EQ(VelkFileCreate(w.service, "new.dat", 1, 20, 0, 0, "[0:1:4]", 0, 1, 0), -13);
       EXPECT_EQ(VelkErase(w.service, "new.dat"), 1);
     }},
    {"VelkErase", [](World& w) { ASSERT_EQ(VelkFileCreate(w.service, "gone.dat", 2, 10, 0, 0, nullptr, 0, 0, 0), 1); },
     [](World& w) { return VelkErase(w.service, "gone.dat"); }, 1,
     [](World& w) { EXPECT_EQ(VelkErase(w.service, "gone.dat"), -13); }},
    {"VelkOpen", [](World&) {}, OpenOther, 20,
     [](World& w) {
       EXPECT_EQ(VelkFileLock(w.opened), 1) << "a second server handle holds the file";
       EXPECT_EQ(VelkClose(w.opened), 1);
     }},
    {"VelkClose", [](World& w) { ASSERT_EQ(OpenOther(w), 20); }, [](World& w) { return VelkClose(w.opened); }, 1,
     [](World& w) {
       EXPECT_EQ(OpenOther(w), 20);
       EXPECT_EQ(VelkFileLock(w.opened), 1) << "the closed handle is still open on the server";
       EXPECT_EQ(VelkClose(w.opened), 1);
     }},
    {"VelkFileLock", [](World& w) { ASSERT_EQ(OpenOther(w), 20); }, [](World& w) { return VelkFileLock(w.opened); },
     1,
     [](World& w) {
       EXPECT_EQ(VelkFileUnlock(w.opened), 1);
       EXPECT_EQ(VelkClose(w.opened), 1);
     }},
    {"VelkFileUnlock",
     [](World& w) {
       ASSERT_EQ(OpenOther(w), 20);
       ASSERT_EQ(VelkFileLock(w.opened), 1);
     },
     [](World& w) { return VelkFileUnlock(w.opened); }, 1,
     [](World& w) {
       EXPECT_EQ(VelkFileUnlock(w.opened), -15);
       EXPECT_EQ(VelkClose(w.opened), 1);
     }},
    {"ClientSetup", [](World&) {},
     [](World& w) {
       return VelkCreateService(&w.extra, "127.0.0.1", static_cast<unsigned>(w.proxyPort), 0, nullptr, "user",
                                "secret");
     },
     1,
     [](World& w) {
       int value = -1;
       EXPECT_EQ(VelkGetServiceOption(w.extra, 0, &value), 1);
       EXPECT_EQ(VelkDestroyService(w.extra), 1);
     }},
};

class CutConnection : public ::testing::TestWithParam<Cut> {};

TEST_P(CutConnection, EveryCallThatMustNotRunTwiceRunsOnce) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  ASSERT_EQ(CreateLocally(root.File("k.dat"), 1, kRecordLength, 0, "[0:1:7]"), 1);
  ASSERT_EQ(CreateLocally(root.File("s.dat"), 1, 20, 10, "10"), 1);
  ASSERT_EQ(CreateLocally(root.File("i.dat"), 2, 16, 0, nullptr), 1);
  ASSERT_EQ(CreateLocally(root.File("o.dat"), 1, 20, 0, "[0:1:4]"), 1);
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain);
  CuttingProxy proxy(server.port());
  World w;
  w.proxyPort = proxy.port();
  ASSERT_EQ(VelkCreateService(&w.service, "127.0.0.1", static_cast<unsigned>(proxy.port()), 0, nullptr, "user",
                              "secret"),
            1);
  ASSERT_EQ(VelkOpen(w.service, &w.keyed, "k.dat", 0, nullptr, nullptr, 0), kRecordLength);
  ASSERT_EQ(VelkOpen(w.service, &w.separate, "s.dat", 0, nullptr, nullptr, 0), 20);
  ASSERT_EQ(VelkOpen(w.service, &w.indexed, "i.dat", 0, nullptr, nullptr, 0), 16);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    c.prepare(w);
    const int cuts = proxy.cuts(), connections = proxy.connections();
    proxy.Arm(GetParam());
    EXPECT_EQ(c.run(w), c.expected);
    EXPECT_EQ(proxy.cuts(), cuts + 1) << "the exchange was not cut";
    EXPECT_GT(proxy.connections(), connections) << "no reconnection";
    c.check(w);
  }
  EXPECT_EQ(VelkDestroyService(w.service), 1);
  EXPECT_EQ(server.Stop(), 0);
  const keyed::VerifyReport report = keyed::VerifyKeyedFile(root.File("k.dat"));
  EXPECT_TRUE(report.ok) << (report.problems.empty() ? "" : report.problems.front());
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutConnection, ::testing::Values(Cut::kMidRequest, Cut::kBeforeReply, Cut::kMidReply),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// ---- a call longer than the stall limit -----------------------------------

// The request that the remote handle calls build, made with the client's
// own framing code.
size_t BuildOpen(remote::RemoteService& remote, const char* path) {
  framing::BeginRequest(remote.request, framing::kOpOpen,
                        framing::kRequestHeaderSize + framing::TextFieldSize(path) + 2 +
                            framing::TextFieldSize(nullptr) * 2 + 4);
  framing::PutText(remote.request, path);
  framing::PutU16(remote.request, 0);
  framing::PutText(remote.request, nullptr);
  framing::PutText(remote.request, nullptr);
  framing::PutU32(remote.request, 0);
  return framing::FinishRequest(remote.request).size();
}
size_t BuildWrite(remote::RemoteService& remote, uint32_t channel, const std::string& record) {
  framing::BeginRequest(remote.request, framing::kOpWrite,
                        framing::kRequestHeaderSize + 4 + framing::DataFieldSize(int64_t(record.size())) + 4);
  framing::PutU32(remote.request, channel);
  framing::PutData(remote.request, record.data(), int64_t(record.size()));
  framing::PutU32(remote.request, 0);
  return framing::FinishRequest(remote.request).size();
}
int32_t Status(remote::RemoteService& remote, size_t length) {
  return length >= 4 ? static_cast<int32_t>(GetU32(remote.reply.data())) : INT32_MIN;
}

TEST(SlowCall, AResendDuringALongCallIsAnsweredOnceTheCallEnds) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  ASSERT_EQ(CreateLocally(root.File("k.dat"), 1, kRecordLength, 0, "[0:1:7]"), 1);
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain);
  CuttingProxy proxy(server.port());  // cuts nothing: it counts connections
  remote::RemoteService remote;
  ASSERT_TRUE(remote::ReserveMessageBuffers(remote));
  ASSERT_TRUE(remote::SetUpRemote(remote, "127.0.0.1", static_cast<uint16_t>(proxy.port()), false, nullptr, "user",
                                  "secret", 1000ms));
  size_t length = 0;
  ASSERT_EQ(remote::Exchange(remote, BuildOpen(remote, "k.dat"), length), 1);
  ASSERT_EQ(Status(remote, length), kRecordLength);
  const uint32_t channel = GetU32(remote.reply.data() + 4);
  const int connections = proxy.connections();
  int rc = 0;
  int32_t status = 0;
  {
    // A local process holds the header lock: the write waits for it on
    // the server for longer than the client's 1 s stall limit.
    HeldHeaderLock lock(root.File("k.dat"));
    ASSERT_TRUE(lock.held());
    std::thread writer([&] {
      rc = remote::Exchange(remote, BuildWrite(remote, channel, RecordOf(1)), length);
      if (rc == 1) status = Status(remote, length);
    });
    EXPECT_TRUE(lock.AwaitWaiter(10s)) << "the write never waited for the lock";
    std::this_thread::sleep_for(2500ms);
    lock.Release();
    writer.join();
  }
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(status, 0) << "a second run of the write would give -12";
  EXPECT_GE(proxy.connections(), connections + 2) << "the client did not resend during the call";
  ASSERT_EQ(remote::Exchange(remote, BuildWrite(remote, channel, RecordOf(1)), length), 1);
  EXPECT_EQ(Status(remote, length), -12);  // a new request: the duplicate
  remote::TearDownRemote(remote);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(SlowCall, OfThreeReattachmentsQueuedDuringALongCallOnlyTheNewestIsServed) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  ASSERT_EQ(CreateLocally(root.File("k.dat"), 1, kRecordLength, 0, "[0:1:7]"), 1);
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain);
  RawClient first(server.port());
  const uint64_t token = first.StartSession();
  ASSERT_GE(token, 2u);
  ASSERT_EQ(first.Call(Frame(2, 29).Text("k.dat").U16(0).Text(nullptr).Text(nullptr).U32(0).Build()).status(),
            kRecordLength);
  const Bytes write = Frame(3, 44).U32(1).Data(RecordOf(1)).U32(0).Build();
  std::vector<std::unique_ptr<RawClient>> queued;
  {
    HeldHeaderLock lock(root.File("k.dat"));
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(first.Send(write));
    ASSERT_TRUE(lock.AwaitWaiter(10s));
    // The session is busy inside the write; the handshakes do not wait for it.
    for (int i = 0; i < 3; ++i) {
      queued.push_back(std::make_unique<RawClient>(server.port()));
      EXPECT_EQ(queued.back()->Handshake(token), 1u) << "reattachment " << i;
    }
  }
  RawClient& newest = *queued.back();
  const RawClient::Reply replayed = newest.Call(write);
  EXPECT_EQ(replayed.sequence, 3);
  EXPECT_EQ(replayed.status(), 0) << "a second run of the write would give -12";
  EXPECT_TRUE(queued[0]->ClosedByServer());
  EXPECT_TRUE(queued[1]->ClosedByServer());
  EXPECT_TRUE(first.ClosedByServer());
  EXPECT_EQ(newest.Call(Frame(4, 44).U32(1).Data(RecordOf(1)).U32(0).Build()).status(), -12);
  EXPECT_EQ(newest.Call(Frame(5, 0).U32(1).Build()).status(), 0);
  newest.Close();
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velk::testing
