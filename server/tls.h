// The server's TLS context: certificate chain and key from PEM files,
// TLS 1.2 or later, no compression, no renegotiation, no session tickets,
// and an end of stream without close-notify read as an ordinary end (the
// client closes that way). Reloadable: new handshakes use the newest pair,
// connections keep theirs.
#pragma once

#include <memory>
#include <mutex>
#include <string>

struct ssl_ctx_st;

namespace velk::server {

class TlsContext {
 public:
  ~TlsContext();
  // Loads (or reloads) the pair. Empty text on success; on failure the pair
  // in use stays.
  std::string Load(const std::string& certificate, const std::string& key,
                   const std::string& minVersion);
  // The context for a new handshake, with a reference the caller frees
  // with SSL_CTX_free; null when none is loaded.
  ssl_ctx_st* Acquire();

 private:
  std::mutex mutex_;
  ssl_ctx_st* context_ = nullptr;
};

}  // namespace velk::server
