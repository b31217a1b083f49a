#include "remote/connection.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/coding.h"
#include "base/error.h"

namespace velk::remote {
namespace {

constexpr int kMaxReconnections = 6;
// The keep-alive thread gives up after this many failed passes (6 attempts).
constexpr int kMaxKeepAliveFailures = 5;

bool WriteExactly(Connection& connection, const void* bytes, size_t size) {
  size_t count = size;
  return WriteAll(connection, bytes, count) && count == size;
}

bool ReadExactly(Connection& connection, void* bytes, size_t size) {
  size_t count = size;
  return ReadAll(connection, bytes, count) && count == size && size != 0;
}

// Reads `length` bytes that do not fit into memory and drops them, a buffer
// load at a time, so that the stream stays in step.
// Reads and discards `length` bytes; false when the stream broke first.
bool DropBytes(RemoteService& remote, uint32_t length) {
  uint8_t scratch[256];
  uint8_t* sink = remote.reply.capacity() > sizeof scratch ? remote.reply.data() : scratch;
  const size_t load = std::max(remote.reply.capacity(), sizeof scratch);
  while (length > 0) {
    const size_t part = std::min<size_t>(length, load);
    if (!ReadExactly(remote.connection, sink, part)) return false;
    length -= static_cast<uint32_t>(part);
  }
  return true;
}

bool ReconnectAndHandshake(RemoteService& remote) {
  return Reconnect(remote.connection) && TokenHandshake(remote);
}

void KeepAliveLoop(RemoteService& remote) {
  const auto frame = framing::kKeepAliveFrame;  // the thread's own copy
  const auto interval = std::chrono::milliseconds(int64_t{remote.keepAliveInterval} * 1000);
  std::unique_lock<std::mutex> lock(remote.remoteMutex);
  int failures = 0;
  bool healthy = true;
  // Teardown closes the connection under the mutex before it signals, and
  // the loop tests it under the mutex before every wait: no lost wake-up.
  while (IsOpen(remote.connection) && failures <= kMaxKeepAliveFailures) {
    bool wait = false;
    if (healthy) {
      if (WriteExactly(remote.connection, frame.data(), frame.size())) {
        wait = true;
      } else {
        ++failures;
        wait = ReconnectAndHandshake(remote);
        healthy = wait;
      }
    } else {
      // Once a write and the reconnection after it have failed, the thread
      // only reconnects, and sends no more frames.
      ++failures;
      wait = ReconnectAndHandshake(remote);
    }
    if (wait) {
      remote.keepAliveWake.wait_for(lock, interval, [&] { return !IsOpen(remote.connection); });
    }
  }
}

}  // namespace

RemoteService::~RemoteService() { TearDownRemote(*this); }

bool ReserveMessageBuffers(RemoteService& remote) {
  return remote.request.buffer.Reserve(framing::kInitialBufferCapacity) &&
         remote.reply.Reserve(framing::kInitialBufferCapacity);
}

bool TokenHandshake(RemoteService& remote) {
  uint8_t token[8];
  velk::PutU64(token, remote.clientToken);
  if (!WriteExactly(remote.connection, token, sizeof token)) return false;
  uint8_t answer[8];
  if (!ReadExactly(remote.connection, answer, sizeof answer)) return false;
  const uint64_t value = velk::GetU64(answer);
  if (value == 0) return false;
  if (value != 1) remote.clientToken = value;
  return true;
}

bool ClientSetup(RemoteService& remote, const char* setupText1, const char* setupText2) {
  try {
    framing::BeginRequest(remote.request, framing::kOpClientSetup,
                          framing::kRequestHeaderSize + framing::TextFieldSize(setupText1) +
                              framing::TextFieldSize(setupText2));
    framing::PutText(remote.request, setupText1);
    framing::PutText(remote.request, setupText2);
  } catch (const Error&) {
    return false;  // the set-up runs outside any call that could report it
  }
  size_t replyLength = 0;
  if (Exchange(remote, remote.request.frameSize, replyLength) != 1 || replyLength < 4) {
    return false;
  }
  const int32_t status = static_cast<int32_t>(velk::GetU32(remote.reply.data()));
  if (status < 0) return false;
  remote.keepAliveInterval = status;
  return true;
}

bool SetUpRemote(RemoteService& remote, const char* host, uint16_t port, bool useTls,
                 const char* caFile, const char* setupText1, const char* setupText2,
                 std::chrono::milliseconds waitLimit) {
  remote.clientToken = 0;
  remote.request.sequenceNumber = 0;
  remote.keepAliveInterval = 0;
  {
    std::lock_guard<std::mutex> lock(remote.remoteMutex);
    if (!Connect(remote.connection, host, port, useTls, caFile, waitLimit)) return false;
    if (!TokenHandshake(remote)) {
      CloseConnection(remote.connection);
      return false;
    }
  }
  if (!ClientSetup(remote, setupText1, setupText2)) {
    TearDownRemote(remote);
    return false;
  }
  // An interval of 0 would send frames back to back; no thread is started.
  if (remote.keepAliveInterval > 0) {
    try {
      remote.keepAliveThread = std::thread(KeepAliveLoop, std::ref(remote));
    } catch (const std::system_error&) {
      TearDownRemote(remote);
      return false;
    }
  }
  return true;
}

int Exchange(RemoteService& remote, size_t requestSize, size_t& replyLength) {
  replyLength = 0;
  if (requestSize < framing::kRequestHeaderSize || requestSize > remote.request.buffer.capacity()) {
    return ReturnCodeOf(kErrBadMessage);
  }
  std::lock_guard<std::mutex> lock(remote.remoteMutex);
  Connection& connection = remote.connection;
  const uint16_t sequence = remote.request.sequenceNumber;
  int reconnections = 0;
  for (;;) {
    bool broken = !WriteExactly(connection, remote.request.buffer.data(), requestSize);
    while (!broken) {
      uint8_t lengthField[framing::kReplyLengthFieldSize];
      if (!ReadExactly(connection, lengthField, sizeof lengthField)) {
        broken = true;
        break;
      }
      const uint32_t length = velk::GetU32(lengthField);
      if (!framing::ReplyLengthAcceptable(length)) {
        // Nothing after a length that no valid reply has can be trusted to
        // start a frame: begin again on a new connection.
        ReconnectAndHandshake(remote);
        return ReturnCodeOf(kErrBadMessage);
      }
      if (length > remote.reply.capacity() && !remote.reply.Reserve(length)) {
        // A reply left half read would make its rest the next reply's
        // length and body: begin again on a new connection.
        if (!DropBytes(remote, length)) ReconnectAndHandshake(remote);
        return ReturnCodeOf(kErrNoMemory);
      }
      uint8_t* buffer = remote.reply.data();
      if (!ReadExactly(connection, buffer, framing::kReplySequenceFieldSize)) {
        broken = true;
        break;
      }
      const uint16_t answered = velk::GetU16(buffer);
      // The body overwrites the sequence number; a reply of length 2 has no
      // body and, like an ended stream, counts as a broken connection.
      if (!ReadExactly(connection, buffer, length - framing::kReplySequenceFieldSize)) {
        broken = true;
        break;
      }
      if (answered == 0 || answered == sequence) {
        replyLength = length - framing::kReplySequenceFieldSize;
        return 1;
      }
      // The answer to an earlier request: drop it and read the next reply.
    }
    if (reconnections == kMaxReconnections) return ReturnCodeOf(kErrServerUnreachable);
    if (!ReconnectAndHandshake(remote)) return ReturnCodeOf(kErrTransmission);
    ++reconnections;
  }
}

void TearDownRemote(RemoteService& remote) {
  {
    std::lock_guard<std::mutex> lock(remote.remoteMutex);
    CloseConnection(remote.connection);
    remote.keepAliveWake.notify_all();
  }
  if (remote.keepAliveThread.joinable()) remote.keepAliveThread.join();
}

}  // namespace velk::remote
