// The TLS interface of a build without remote support: nothing links the TLS
// library, and every step reports the failure its contract allows. A build
// without remote support refuses remote services before any connection is
// made, so these are never reached in use.
#include "remote/tls.h"

namespace velk::remote {

bool InitialiseTls() { return false; }

ssl_ctx_st* NewTlsContext(const std::optional<std::string>&) { return nullptr; }
void FreeTlsContext(ssl_ctx_st*) {}

ssl_st* StartTls(ssl_ctx_st*, int, const std::string&, std::chrono::milliseconds) { return nullptr; }
void FreeTls(ssl_st*) {}
bool TlsHasPending(ssl_st*) { return false; }

TransferStep TlsStep(ssl_st*, Direction, uint8_t*, size_t, size_t& moved) {
  moved = 0;
  return TransferStep::kFailed;
}

}  // namespace velk::remote
