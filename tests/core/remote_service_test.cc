// Remote services through the exported calls: creation over TCP and TLS,
// the open and its control block, the checks made before any request,
// closing files at destroy, the keep-alive thread at destroy, and a server
// that has gone away. Every case runs in single- and multithreaded mode.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/library_state.h"
#include "remote/test_certificates.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/open_files.h"
#include "tests/core/remote_peer.h"
#include "tests/core/test_support.h"
#include "velk.h"

namespace {

using velk::testing::Be16;
using velk::testing::Be32;
using velk::testing::DataField;
using velk::testing::DataReply;
using velk::testing::Frame;
using velk::testing::Identity;
using velk::testing::RecordOf;
using velk::testing::RequestFrame;
using velk::testing::ScriptedServer;
using velk::testing::Status;
using velk::testing::TempDir;
using velk::testing::TextField;

constexpr auto kLiveness = std::chrono::seconds(30);  // a bound for hangs, never a timing check

// An open reply carries the record length in its status, so a status of zero or more means
// success. The server's own channel number follows in four bytes; the client names the file by it
// in later requests.
std::string OpenReply(int32_t recordLength, uint32_t channel) {
  return Status(recordLength) + Be32(channel);
}

// Reduces recorded frames to their operation numbers, for tests where only the order of requests
// matters and not their fields.
std::vector<uint16_t> Operations(const std::vector<Frame>& frames) {
  std::vector<uint16_t> operations;
  for (const Frame& frame : frames) operations.push_back(frame.operation);
  return operations;
}

// Counts control blocks by following the library's list of open files. It is checked apart from
// HandlesInUse because a failed open or a close could release one and leave the other behind.
size_t OpenFileCount() {
  size_t count = 0;
  for (auto* file = velk::store::FirstOpenFile(); file != nullptr; file = file->nextOpenFile) {
    ++count;
  }
  return count;
}

// An entry is free when its handle is 0, so each comparison adds 0 or 1 to the count. Any other
// value, even -1, counts as in use.
size_t HandlesInUse() {
  size_t count = 0;
  for (const velk::store::Channel& entry : velk::store::ChannelTable()) count += entry.handle != 0;
  return count;
}

// Runs each case twice, with the parameter passed straight to VelkLibInit: 0 for single-threaded,
// 1 for multithreaded. The fatal assertion in SetUp keeps a test body from running on a library
// that did not start.
class RemoteService : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(VelkLibInit(GetParam()), 1); }

  // Opens `path` on `service`, the server answering with `channel`.
  int Open(ScriptedServer& server, int service, uint32_t channel, const char* path = "f") {
    // The reply has to be queued before the call, since VelkOpen waits for it. With no step queued
    // the server would send a bare status 0, which has no channel number. The 10 given here as
    // record length is what VelkOpen must return below.
    server.Answer(OpenReply(10, channel));
    int handle = 0;
    EXPECT_EQ(VelkOpen(service, &handle, path, 0, nullptr, nullptr, 0), 10);
    return handle;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, RemoteService, ::testing::Values(0, 1),
                         [](const auto& info) {
                           return std::string(info.param != 0 ? "Multithreaded" : "SingleThreaded");
                         });

// ---- Creation and destruction ------------------------------------------------

TEST_P(RemoteService, CreateHandshakesSetsUpAndDestroyCloses) {
  ScriptedServer server;
  int service = 0;
  // Adding 0x10000 sets a bit above the low 16. With port 50000 the call gets 115536, whose low 16
  // bits are 50000 again, so the connection still reaches this server.
  ASSERT_EQ(VelkCreateService(&service, "127.0.0.1", 0x10000u + server.port(), 0, nullptr, "user",
                              nullptr),
            1)
      << "the port is taken in 16 bits";
  EXPECT_TRUE(RecordOf(service)->isRemote);
  // A list of one token with the value 0, not an empty list: the first connection presents 0
  // because no token has been granted yet.
  EXPECT_EQ(server.Tokens(), std::vector<uint64_t>{0});
  ASSERT_TRUE(server.SetupRequest().has_value());
  // Set-up takes sequence number 1. The null second text travels as a bare length of 0, whereas an
  // empty string would be length 1 and a zero byte. The fields are 9 + 4 = 13 bytes, so the
  // frame's length field is 17.
  EXPECT_EQ(server.SetupRequest()->raw, RequestFrame(1, 34, TextField("user") + Be32(0)));
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(velk::Library().serviceCount.load(), 0u);
  // Ended is counted on the handler's thread after it sees the end of the stream, so reading it
  // without waiting here could still give 0. The recorded requests outlive Stop, but port() and
  // Accepted() need the running server and must not be called afterwards.
  server.Stop();
  EXPECT_EQ(server.Ended(), 1) << "the connection is closed at destroy";
  EXPECT_EQ(server.RequestCount(), 0u) << "nothing is sent at teardown";
  EXPECT_EQ(VelkLibShutDown(), 1);
}

// One way for creation to fail after the TCP connection is made, expressed through the server's
// options.
struct SetUpFault {
  const char* name;
  ScriptedServer::Options options;
};

TEST_P(RemoteService, AFailedSetUpMakesNoService) {
  // The options are listed in order: set-up status, token answers, connections, TLS contexts. A
  // token answer of 0 makes the server hang up before it reads the set-up request; in the second
  // case the token is accepted and the set-up itself gets status -1.
  const SetUpFault faults[] = {
      {"token refused", {0, {0}, 1, {}}},
      {"set-up refused", {-1, {1}, 1, {}}},
  };
  for (const SetUpFault& fault : faults) {
    ScriptedServer server(fault.options);
    // An arbitrary value that is not 0, so the check below can tell an untouched output from one
    // that was cleared.
    int service = 12345;
    EXPECT_EQ(VelkCreateService(&service, "127.0.0.1", server.port(), 0, nullptr, "u", "p"), -87)
        << fault.name;
    EXPECT_EQ(service, 12345) << fault.name;
    EXPECT_EQ(velk::Library().serviceCount.load(), 0u) << fault.name;
  }
  EXPECT_EQ(VelkLibShutDown(), 1);
}

TEST_P(RemoteService, DestroySendsACloseForEveryFileStillOpen) {
  ScriptedServer server;
  const int service = velk::testing::CreateRemoteService(server);
  const int first = Open(server, service, 5, "a");
  const int second = Open(server, service, 6, "b");
  const int third = Open(server, service, 7, "c");
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_EQ(OpenFileCount(), 3u) << "remote files never share a control block";
  server.Answer(Status(0));
  EXPECT_EQ(VelkClose(first), 1);
  // Both replies are queued ahead because destroy sends its closes within one call. They are used
  // in order: the second file's close gets 0, the third's gets -1.
  server.Answer(Status(0));
  server.Answer(Status(-1));  // a refused close does not keep the file open
  EXPECT_EQ(VelkDestroyService(service), 1);
  const std::vector<Frame> requests = server.Requests();
  ASSERT_EQ(requests.size(), 6u);
  // The set-up used sequence 1 and the three opens 2 to 4, so the explicit close is number 5; that
  // it equals channel 5 is a coincidence. The set-up is not in this list, which puts the opens at
  // indexes 0 to 2.
  EXPECT_EQ(requests[3].raw, RequestFrame(5, 0, Be32(5)));
  EXPECT_EQ(requests[4].raw, RequestFrame(6, 0, Be32(6)));
  EXPECT_EQ(requests[5].raw, RequestFrame(7, 0, Be32(7)));
  EXPECT_EQ(OpenFileCount(), 0u);
  EXPECT_EQ(HandlesInUse(), 0u);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

TEST_P(RemoteService, DestroyWhileTheKeepAliveThreadWaitsEndsItAtOnce) {
  ScriptedServer::Options options;
  options.keepAliveInterval = 3600;  // the thread waits an hour unless woken
  ScriptedServer server(options);
  const int service = velk::testing::CreateRemoteService(server);
  // The first frame goes out as soon as the thread starts; it then waits.
  const auto give_up = std::chrono::steady_clock::now() + kLiveness;
  // Polls because the frame is sent by another thread. If none arrives within the bound, the loop
  // ends and the assertion below fails instead of the test hanging.
  while (server.KeepAlives() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.KeepAlives(), 1);
  EXPECT_TRUE(RecordOf(service)->remote->keepAliveThread.joinable());
  EXPECT_EQ(VelkDestroyService(service), 1);  // joins the thread before it returns
  server.Stop();
  EXPECT_EQ(server.Ended(), 1);
  // Waking the thread for destroy must end it without another frame. The count is final here, as
  // Stop has waited for the handler that raises it.
  EXPECT_EQ(server.KeepAlives(), 1);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

TEST_P(RemoteService, AServerThatHasGoneFailsTheCallAndDestroyStillReleases) {
  ScriptedServer::Options options;
  options.connections = 3;
  // Connection 0 gets answer 1. Connections 1 and 2 both get the last entry, 0, because the index
  // is capped at size - 1. Three connections are needed: the first, one retry for the read and one
  // for the close at destroy.
  options.tokenAnswers = {1, 0};  // every reconnection is refused
  ScriptedServer server(options);
  const int service = velk::testing::CreateRemoteService(server);
  const int handle = Open(server, service, 5);
  server.CloseAfterRequest();
  DataRef record = {0, nullptr};
  EXPECT_EQ(VelkRead(handle, &record, 0), -87);
  // The server records a token before answering it, so the count is already settled when VelkRead
  // returns.
  EXPECT_EQ(server.Tokens().size(), 2u) << "one reconnection, refused";
  // The close request fails the same way; the handle goes all the same.
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(server.Tokens().size(), 3u);
  EXPECT_EQ(OpenFileCount(), 0u);
  EXPECT_EQ(HandlesInUse(), 0u);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

// ---- Opening -----------------------------------------------------------------

TEST_P(RemoteService, OpenSendsItsArgumentsAndMakesAKind28ControlBlock) {
  ScriptedServer server;
  const int service = velk::testing::CreateRemoteService(server);
  // Four different bytes in the channel number, so that a swapped byte order would show in the
  // close request at the end.
  server.Answer(OpenReply(120, 0x0A0B0C0D));
  int handle = 0;
  ASSERT_EQ(VelkOpen(service, &handle, "dir/file", -2, "pw", "remote text", 0x08 | 0x04), 120);
  // The lock argument -2 goes out as its low 16 bits, 0xFFFE. The client adds 0x400000 and 0x01 to
  // the caller's mode 0x0C, which makes 0x40000D.
  EXPECT_EQ(server.LastRequest().raw,
            RequestFrame(2, 29,
                         TextField("dir/file") + Be16(0xFFFE) + TextField("pw") +
                             TextField("remote text") + Be32(0x400000 | 0x08 | 0x04 | 0x01)));
  // The first handle is the base itself and belongs to table entry 0, which is why that entry is
  // examined next.
  EXPECT_EQ(handle, velk::HandleBase());
  const velk::store::Channel& entry = velk::store::ChannelTable()[0];
  ASSERT_NE(entry.file, nullptr);
  EXPECT_EQ(entry.file->fileType, velk::store::kKindRemote);
  EXPECT_EQ(entry.file->recordLength, 120);
  EXPECT_EQ(entry.file->descriptor, -1) << "no descriptor of this process";
  EXPECT_EQ(entry.file->handleCount, 1);
  EXPECT_EQ(entry.file->flags & velk::store::kFlagExclusiveUse, 0u);
  EXPECT_EQ(entry.channelFlags, velk::store::kChannelReadOnly);
  // Each of the three buffers holds the record length plus three bytes: 120 + 3 = 123.
  EXPECT_EQ(entry.recordImage.size(), 123u);
  EXPECT_EQ(entry.recordCopy.size(), 123u);
  EXPECT_EQ(entry.workImage.size(), 123u);
  EXPECT_EQ(entry.service, RecordOf(service));
  EXPECT_EQ(velk::store::FirstOpenFile(), entry.file);
  EXPECT_EQ(entry.file->ownership.QueueLength(), 0u);

  // A read-only handle: the index write and the removes refuse it here, the
  // plain write leaves it to the server.
  const DataRef record = {1, const_cast<char*>("r")};
  EXPECT_EQ(VelkIndexWrite(handle, &record, 0, 0), -14);
  EXPECT_EQ(VelkRemove(handle), -14);
  EXPECT_EQ(VelkRecordRemove(handle, 1, 0), -14);
  EXPECT_EQ(VelkDictionaryWrite(handle, 1, "d", 1), -14);
  // Still only the open: the four refused calls sent nothing.
  EXPECT_EQ(server.RequestCount(), 1u);
  server.Answer(Status(-14));
  EXPECT_EQ(VelkWrite(handle, &record, 0), -14);
  EXPECT_EQ(server.LastRequest().operation, 44);
  EXPECT_EQ(VelkDestroyService(service), 1);
  // Sequence 4 follows the set-up, the open and the write, so the calls refused in the client used
  // up no sequence numbers either.
  EXPECT_EQ(server.LastRequest().raw, RequestFrame(4, 0, Be32(0x0A0B0C0D))) << "the close names the server's channel";
}

TEST_P(RemoteService, OpenWithoutPasswordOrRemoteTextSendsMissingTexts) {
  ScriptedServer server;
  const int service = velk::testing::CreateRemoteService(server);
  // 511 and 239 characters are the longest path and password accepted; the next test shows one
  // more of each being refused.
  const std::string longest(511, 'p');
  const std::string password(239, 'w');
  server.Answer(OpenReply(0, 1));
  int handle = 0;
  ASSERT_EQ(VelkOpen(service, &handle, longest.c_str(), 0, nullptr, nullptr, 0x20), 0);
  EXPECT_EQ(server.LastRequest().raw,
            RequestFrame(2, 29, TextField(longest) + Be16(0) + Be32(0) + Be32(0) + Be32(0x20)));
  server.Answer(OpenReply(0, 2));
  // An empty remote text is not a missing one. It is sent as length 1 with a zero byte and sets
  // 0x400000 in the mode, while the null text in the open above did neither.
  ASSERT_EQ(VelkOpen(service, &handle, "f", 0, password.c_str(), "", 0), 0);
  EXPECT_EQ(server.LastRequest().raw,
            RequestFrame(3, 29,
                         TextField("f") + Be16(0) + TextField(password) + TextField("") +
                             Be32(0x400000)));
  EXPECT_EQ(VelkDestroyService(service), 1);
}

TEST_P(RemoteService, OpenChecksComeBeforeAnyRequest) {
  ScriptedServer server;
  const int service = velk::testing::CreateRemoteService(server);
  const std::string tooLongPath(512, 'p');
  const std::string tooLongPassword(240, 'w');
  int handle = 0;
  // The calls run while this array is being filled, in the order listed; the loop below only
  // compares their results. The checks after it therefore cover all the calls together.
  const struct {
    const char* name;
    int result;
    int expected;
  } cases[] = {
      {"null path", VelkOpen(service, &handle, nullptr, 0, nullptr, nullptr, 0), -13},
      {"null handle", VelkOpen(service, nullptr, "f", 0, nullptr, nullptr, 0), -196},
      {"mode 0x02", VelkOpen(service, &handle, "f", 0, nullptr, nullptr, 0x02), -196},
      {"mode 0x10", VelkOpen(service, &handle, "f", 0, nullptr, nullptr, 0x10), -196},
      {"mode 0x40", VelkOpen(service, &handle, "f", 0, nullptr, nullptr, 0x40), -196},
      {"mode 128", VelkOpen(service, &handle, "f", 0, nullptr, nullptr, 128), -196},
      {"negative mode", VelkOpen(service, &handle, "f", 0, nullptr, nullptr, -1), -196},
      {"password 240",
       VelkOpen(service, &handle, "f", 0, tooLongPassword.c_str(), nullptr, 0), -54},
      {"path 512", VelkOpen(service, &handle, tooLongPath.c_str(), 0, nullptr, nullptr, 0), -11},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(OpenFileCount(), 0u);
  EXPECT_EQ(HandlesInUse(), 0u);
  // An early return must also clear the service's in-call mark, or the service would still look
  // busy after a refused open.
  EXPECT_FALSE(RecordOf(service)->inCall);

  // Every handle in use: -34 before the request.
  auto& table = velk::store::ChannelTable();
  // Marks every entry as taken without opening files, since any handle other than 0 means in use.
  for (velk::store::Channel& entry : table) entry.handle = -1;
  EXPECT_EQ(VelkOpen(service, &handle, "f", 0, nullptr, nullptr, 0), -34);
  // The table was found empty above, so writing 0 puts it back exactly as it was before destroy
  // runs.
  for (velk::store::Channel& entry : table) entry.handle = 0;
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(VelkDestroyService(service), 1);
}

TEST_P(RemoteService, AFailedOpenLeavesNoHandle) {
  ScriptedServer server;
  const int service = velk::testing::CreateRemoteService(server);
  int handle = 0;
  server.Answer(Status(-13));
  EXPECT_EQ(VelkOpen(service, &handle, "missing", 0, nullptr, nullptr, 0), -13);
  server.Answer(Status(10));  // no channel number
  EXPECT_EQ(VelkOpen(service, &handle, "short", 0, nullptr, nullptr, 0), -181);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(OpenFileCount(), 0u);
  EXPECT_EQ(HandlesInUse(), 0u);
  // No close follows the short reply, because it gave no channel number to close. Only the two
  // opens were sent.
  EXPECT_EQ(server.RequestCount(), 2u);
  // A record length no reply could carry: refused, and the file the server
  // opened is closed there again.
  server.Answer(OpenReply(0x7FFFFFFF, 9));
  server.Answer(Status(0));
  EXPECT_EQ(VelkOpen(service, &handle, "huge", 0, nullptr, nullptr, 0), -181);
  EXPECT_EQ(server.LastRequest().raw, RequestFrame(5, 0, Be32(9)));
  EXPECT_EQ(OpenFileCount(), 0u);
  EXPECT_EQ(HandlesInUse(), 0u);
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(server.RequestCount(), 4u) << "nothing left to close";
}

// ---- Calls that keep state in the client -----------------------------------

TEST_P(RemoteService, FileLockSendsOnlyWhenTheFileIsNotHeldAlready) {
  ScriptedServer server;
  const int service = velk::testing::CreateRemoteService(server);
  const int handle = Open(server, service, 5);
  // None of the lock requests has a scripted step, so the server answers each with status 0, which
  // counts as success.
  EXPECT_EQ(VelkFileLock(handle), 1);
  EXPECT_EQ(VelkFileLock(handle), 1);
  // Locks are not counted: one unlock releases the file after two lock calls, so the lock that
  // follows has to be sent again.
  EXPECT_EQ(VelkFileUnlock(handle), 1);
  EXPECT_EQ(VelkFileLock(handle), 1);
  std::vector<Frame> requests = server.Requests();
  requests.erase(requests.begin());  // the open
  EXPECT_EQ(Operations(requests), (std::vector<uint16_t>{7, 8, 7}));
  EXPECT_EQ(VelkDestroyService(service), 1);
}

TEST_P(RemoteService, PasswordCopySendsBothServerChannels) {
  ScriptedServer server;
  const int service = velk::testing::CreateRemoteService(server);
  const int target = Open(server, service, 5, "target");
  const int source = Open(server, service, 6, "source");
  server.Answer(Status(0));
  EXPECT_EQ(VelkPasswordCopy(target, source), 1);
  // The target's channel goes first, then the source's. Both are the server's numbers 5 and 6, not
  // the handles the caller passed.
  EXPECT_EQ(server.LastRequest().raw, RequestFrame(4, 30, Be32(5) + Be32(6)));
  // A handle number that was never opened is refused in the client, so the count stays at two
  // opens and one copy.
  EXPECT_EQ(VelkPasswordCopy(target, source + 100), -184);
  EXPECT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(VelkDestroyService(service), 1);
}

// A plain test outside the fixture, so it starts the library itself and queues its own open reply.
TEST(RemotePasswordCopy, ASourceOfAnotherServiceIsRefused) {
  ASSERT_EQ(VelkLibInit(0), 1);
  ScriptedServer server;
  const int service = velk::testing::CreateRemoteService(server);
  server.Answer(OpenReply(10, 5));
  int target = 0;
  ASSERT_EQ(VelkOpen(service, &target, "target", 0, nullptr, nullptr, 0), 10);
  // A local file's descriptor means nothing to the server.
  const int local = velk::testing::CreateLocalService();
  const int source = velk::testing::PlantHandle(10, local, velk::testing::PlantFile("local"));
  EXPECT_EQ(VelkPasswordCopy(target, source), -18);
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(VelkDestroyService(service), 1);
}

// ---- TLS -----------------------------------------------------------------------

class RemoteTls : public RemoteService {
 protected:
  // Declared before the identities because both take its path when they are built. Members are
  // created in this order and destroyed in reverse, so the directory also outlives them.
  TempDir directory_;
  Identity server_{directory_.path(), "server", "DNS:localhost,IP:127.0.0.1"};
  // Has the same host names as the server's identity, so when it is used as the CA file the
  // refusal comes from the certificate and not from a name mismatch.
  Identity impostor_{directory_.path(), "impostor", "DNS:localhost,IP:127.0.0.1"};
};

// GoogleTest treats the derived fixture as a suite of its own, so the instantiation for
// RemoteService does not reach these tests.
INSTANTIATE_TEST_SUITE_P(Modes, RemoteTls, ::testing::Values(0, 1),
                         [](const auto& info) {
                           return std::string(info.param != 0 ? "Multithreaded" : "SingleThreaded");
                         });

TEST_P(RemoteTls, AVerifiedServerIsUsedAndReconnectionStaysTls) {
  ScriptedServer::Options options;
  options.connections = 2;
  options.tlsContexts = {server_.serverContext()};
  ScriptedServer server(options);
  int service = 0;
  ASSERT_EQ(VelkCreateService(&service, "localhost", server.port(), 1, server_.pemPath().c_str(),
                              "u", "p"),
            1);
  const int handle = Open(server, service, 5);
  server.CloseAfterRequest();  // the read is sent again on a new connection
  server.Answer(DataReply("over tls"));
  DataRef record = {0, nullptr};
  ASSERT_EQ(VelkRead(handle, &record, 0), 1);
  // The length is given explicitly, so the check does not depend on a zero after the data.
  EXPECT_EQ(std::string(static_cast<char*>(record.data), 8), "over tls");
  const std::vector<Frame> requests = server.Requests();
  // The open, the read and the read sent again. The server expects a set-up only on its first
  // connection; a second one would be recorded here as a fourth request.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].raw, requests[2].raw) << "the same bytes, same sequence number";
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_TRUE(RecordOf(service)->remote->connection.useTls);
  EXPECT_EQ(*RecordOf(service)->remote->connection.caFilePath, server_.pemPath());
  EXPECT_EQ(VelkDestroyService(service), 1);
}

TEST_P(RemoteTls, AnUnverifiedServerIsRefused) {
  const struct {
    const char* name;
    const char* caFile;
  } cases[] = {
      {"system store", nullptr},
      {"another certificate", impostor_.pemPath().c_str()},
  };
  for (const auto& c : cases) {
    ScriptedServer::Options options;
    options.tlsContexts = {server_.serverContext()};
    // A new server for each case, since the default options accept a single connection.
    ScriptedServer server(options);
    int service = 0;
    EXPECT_EQ(VelkCreateService(&service, "localhost", server.port(), 1, c.caFile, "u", "p"), -87)
        << c.name;
    EXPECT_TRUE(server.Tokens().empty()) << c.name << ": no token before verification";
  }
  EXPECT_EQ(velk::Library().serviceCount.load(), 0u);
}

}  // namespace
