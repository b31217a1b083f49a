#include "server/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

namespace velk::server {

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

std::string TlsContext::Load(const std::string& certificate, const std::string& key,
                             const std::string& minVersion) {
  struct stat status {};
  if (::stat(key.c_str(), &status) != 0) return "cannot read tls_key " + key;
  if ((status.st_mode & 077) != 0) return "tls_key " + key + " must be mode 0600";
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return "cannot make a TLS context";
  SSL_CTX_set_min_proto_version(context, minVersion == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_security_level(context, 2);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    SSL_CTX_free(context);
    return "cannot load the TLS certificate and key: " + std::string(text);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  SSL_CTX_free(context_);
  context_ = context;
  return {};
}

ssl_ctx_st* TlsContext::Acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (context_ != nullptr) SSL_CTX_up_ref(context_);
  return context_;
}

}  // namespace velk::server
