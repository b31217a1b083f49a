// TLS for the transport: the one unit of the library that uses the TLS
// library, which it links privately. The transport hands it a connected
// socket; it runs the handshake, verifies the server and moves bytes
// through the platform's socket calls (which never raise SIGPIPE). The
// TLS objects are the opaque ssl_st and ssl_ctx_st of remote/transport.h.
//
// No function raises or prints; failures are reported by the results below,
// and the TLS library's error queue is left empty after a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace velk::remote {

// One step of a transfer on a non-blocking socket, plain or TLS.
enum class TransferStep { kProgress, kEnd, kWaitRead, kWaitWrite, kFailed };
enum class Direction { kRead, kWrite };

// The one-time set-up of the TLS library; safe when several threads connect
// at once. False when it failed (the next call tries again).
bool InitialiseTls();

// A client context that verifies the server against `caFile`, or against
// the system's default trust store when there is none. nullptr on failure
// (the CA file cannot be loaded, no memory).
ssl_ctx_st* NewTlsContext(const std::optional<std::string>& caFile);
void FreeTlsContext(ssl_ctx_st* context);

// A TLS connection over the connected `socket`, its handshake done (each
// stall waited for at most `limit`) and the server verified: its certificate
// chains to the context's trust and matches `host`, a host name (also sent
// as the server name) or an IP address literal. nullptr on any failure.
ssl_st* StartTls(ssl_ctx_st* context, int socket, const std::string& host,
                 std::chrono::milliseconds limit);
void FreeTls(ssl_st* tls);

// True when the TLS object holds bytes already received from the socket
// (decrypted or not) that a read can use before it waits for the socket.
bool TlsHasPending(ssl_st* tls);

// Reads or writes up to `size` bytes; `moved` receives the count on
// kProgress. kEnd: the peer ended the stream.
TransferStep TlsStep(ssl_st* tls, Direction direction, uint8_t* at, size_t size, size_t& moved);

}  // namespace velk::remote
