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

// The files of a TLS pair. An encrypted key is opened with the password
// held in `keyPasswordFile` (its first line); that file, like the key, must
// be readable by its owner only.
struct TlsFiles {
  std::string certificate, key, keyPasswordFile;
  std::string minVersion = "1.2";
};

// A context built from the files, not yet serving handshakes.
class PreparedTls {
 public:
  PreparedTls() = default;
  ~PreparedTls();
  PreparedTls(const PreparedTls&) = delete;
  PreparedTls& operator=(const PreparedTls&) = delete;

 private:
  friend class TlsContext;
  ssl_ctx_st* context_ = nullptr;
};

class TlsContext {
 public:
  ~TlsContext();
  // Builds a context from `files` into `prepared` without touching the one
  // in use. Empty text on success, else what is wrong (never the password).
  static std::string Prepare(const TlsFiles& files, PreparedTls& prepared);
  // Puts a prepared context in use for every later handshake.
  void Install(PreparedTls& prepared);
  // Prepare, then Install on success; on failure the pair in use stays.
  std::string Load(const TlsFiles& files);
  // The context for a new handshake, with a reference the caller frees
  // with SSL_CTX_free; null when none is loaded.
  ssl_ctx_st* Acquire();

 private:
  std::mutex mutex_;
  ssl_ctx_st* context_ = nullptr;
};

}  // namespace velk::server
