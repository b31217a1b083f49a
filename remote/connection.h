// The server connection of a remote service: set-up with the token
// handshake and the set-up request, the request/reply exchange with
// reconnection, the keep-alive thread, and the teardown.
//
// Token handshake (unframed; the first bytes on every new connection):
//   client -> server  8 bytes  clientToken, big-endian u64
//   server -> client  8 bytes  big-endian u64 answer: 0 refused; 1 accepted,
//                              token unchanged; other: accepted, new token
//
// Set-up request: operation 34, text, text (the two set-up texts, unchanged);
// its reply status (0 or more) is the keep-alive interval in seconds.
// Keep-alive frame: framing::kKeepAliveFrame; the server does not answer it.
//
// Thread safety: one call at a time runs on a service (its owner's rule);
// the keep-alive thread shares only `connection`, and every use of it by
// either thread happens under `remoteMutex`. The request and reply buffers
// and the sequence counter are the calling thread's alone. remoteMutex is
// never held while a library mutex is taken.
//
// Results: functions return true/false or, for Exchange, a return code;
// nothing here raises (a failed set-up request build is reported as false).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/framing.h"
#include "remote/transport.h"

namespace velk::remote {

// The remote state of one service. The service record owns one; it is
// neither copied nor moved (the keep-alive thread holds its address).
struct RemoteService {
  framing::RequestBuffer request;  // with the sequence counter
  framing::ReplyBuffer reply;
  Connection connection;
  std::mutex remoteMutex;                  // guards `connection`
  std::condition_variable keepAliveWake;   // ends the keep-alive wait early
  std::thread keepAliveThread;             // not joinable when none runs
  int32_t keepAliveInterval = 0;           // seconds; the set-up reply status
  uint64_t clientToken = 0;                // 0 until the server gives one

  RemoteService() = default;
  ~RemoteService();  // tears down what is still set up
  RemoteService(const RemoteService&) = delete;
  RemoteService& operator=(const RemoteService&) = delete;
};

// Gives both message buffers their initial 1024 bytes. False when the memory
// cannot be had (the service is then not created: error 33).
bool ReserveMessageBuffers(RemoteService& remote);

// Connects, runs the token handshake, sends the set-up request with the two
// texts and starts the keep-alive thread (none when the interval is 0: no
// keep-alive frames are sent then). `waitLimit` bounds every stall of the
// connection, reconnections included. True on success; on any failure
// everything set up so far is torn down and false is returned (the caller
// reports error 86).
bool SetUpRemote(RemoteService& remote, const char* host, uint16_t port, bool useTls,
                 const char* caFile, const char* setupText1, const char* setupText2,
                 std::chrono::milliseconds waitLimit = kDefaultWaitLimit);

// The token handshake on the current connection; remoteMutex must be held.
// True when the server accepts; a new token it gives is kept.
bool TokenHandshake(RemoteService& remote);

// Builds and exchanges the set-up request. True and keepAliveInterval set
// when the server answers a status of 0 or more; false otherwise (the
// server's error number is not passed on).
bool ClientSetup(RemoteService& remote, const char* setupText1, const char* setupText2);

// Sends the first `requestSize` bytes of the request buffer (a request built
// with the framing functions) and reads the matching reply body into the
// reply buffer; a reply whose sequence number is neither 0 nor the request's
// answers an earlier request and is skipped. A broken connection (failed or
// ended transfer, or a stall over the wait limit) is replaced and the same
// bytes are sent again: at most 6 reconnections and 7 sends.
// Returns 1 with `replyLength` set to the body length, or:
//   -34  (33)  the reply does not fit in memory (it is read and dropped);
//   -87  (86)  a reconnection or its handshake failed;
//   -181 (180) the reply length is below 2 or above framing::kMaxReplyLength;
//              the connection is replaced so that the stream is in step again;
//   -197 (196) the connection broke a seventh time.
int Exchange(RemoteService& remote, size_t requestSize, size_t& replyLength);

// The body of the reply that the last successful Exchange read.
inline framing::Reply ReplyBody(const RemoteService& remote, size_t replyLength) {
  return {remote.reply.data(), replyLength};
}

// Closes the connection (nothing is sent), wakes the keep-alive thread and
// waits until it has ended. Safe to call more than once.
void TearDownRemote(RemoteService& remote);

}  // namespace velk::remote
