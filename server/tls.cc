/*
 * Builds the server's TLS context from certificate and key files and shares it by reference count.
 * Prepare does the slow, fallible work on a context nobody else sees; Install then swaps it in
 * under the mutex, and Load does both in turn. Acquire hands out the current context with a
 * reference of its own, so a swap does not disturb those still using the old one.
 */
#include "server/tls.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace velk::server {
namespace {

// The password of an encrypted key while the key is read: it lives in this
// fixed buffer only (no copies made by string growth) and is wiped when the
// object goes, whatever the outcome.
class KeyPassword {
 public:
  KeyPassword() = default;
  // A plain memset before the object's end could be optimised away; OPENSSL_cleanse is not.
  ~KeyPassword() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
  KeyPassword(const KeyPassword&) = delete;
  KeyPassword& operator=(const KeyPassword&) = delete;

  // Reads the first line of `path`. Empty text on success.
  std::string Read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "cannot read tls_key_password_file " + path;
    struct stat status {};
    std::string error;
    // Checked on the open descriptor, so the answer holds for the very file that is read. Any
    // group or other permission bit refuses it: 0640 & 077 is 040, while 0600 & 077 is 0.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      error = "tls_key_password_file " + path + " is not a file";
    } else if ((status.st_mode & 077) != 0) {
      error = "tls_key_password_file " + path + " must be mode 0600";
    }
    size_t length = 0;
    while (error.empty()) {
      // A full buffer ends the loop with an error, so the size asked for is never 0 and a result
      // of 0 means end of file. The limit is on the whole file, not its first line: 1023 bytes
      // pass, 1024 do not.
      const ssize_t n = ::read(fd, bytes_ + length, sizeof bytes_ - length);
      if (n < 0) {
        error = "cannot read tls_key_password_file " + path;
      } else if (n == 0) {
        break;
      } else if ((length += static_cast<size_t>(n)) == sizeof bytes_) {
        error = "tls_key_password_file " + path + " is too long";
      }
    }
    ::close(fd);
    if (!error.empty()) return error;
    // For "secret" followed by a carriage return and a newline, the length goes from 8 to 7 here
    // and to 6 at the carriage return.
    const void* newline = std::memchr(bytes_, '\n', length);
    if (newline != nullptr) length = static_cast<size_t>(static_cast<const char*>(newline) - bytes_);
    if (length > 0 && bytes_[length - 1] == '\r') --length;
    if (length == 0) return "tls_key_password_file " + path + " holds no password";
    length_ = length;
    given_ = true;
    return {};
  }

  // OpenSSL's password callback; `self` is this object.
  static int Give(char* buffer, int size, int, void* self) {
    auto* password = static_cast<KeyPassword*>(self);
    // Noted even when there is no password to give, so that Prepare can name an encrypted key as
    // the cause.
    password->asked_ = true;
    if (!password->given_ || password->length_ > static_cast<size_t>(size)) return -1;
    std::memcpy(buffer, password->bytes_, password->length_);
    return static_cast<int>(password->length_);
  }

  bool given() const { return given_; }
  bool asked() const { return asked_; }

 private:
  char bytes_[1024] = {};
  size_t length_ = 0;
  bool given_ = false;
  bool asked_ = false;
};

}  // namespace

PreparedTls::~PreparedTls() { SSL_CTX_free(context_); }

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

// Returns an empty string on success, else the error text; `prepared` is changed only on success.
std::string TlsContext::Prepare(const TlsFiles& files, PreparedTls& prepared) {
  struct stat status {};
  if (::stat(files.key.c_str(), &status) != 0) return "cannot read tls_key " + files.key;
  if ((status.st_mode & 077) != 0) return "tls_key " + files.key + " must be mode 0600";
  KeyPassword password;
  if (!files.keyPasswordFile.empty()) {
    const std::string error = password.Read(files.keyPasswordFile);
    if (!error.empty()) return error;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return "cannot make a TLS context";
  SSL_CTX_set_min_proto_version(context, files.minVersion == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Set before the certificate is loaded, so that a key too weak for this level fails here and not
  // at a client's handshake.
  SSL_CTX_set_security_level(context, 2);
  // With SSL_OP_IGNORE_UNEXPECTED_EOF, a client that leaves without a close-notify looks like an
  // orderly end, which Stream::ReadSome returns as kEnd.
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // Always our own callback: OpenSSL's default one would prompt on a
  // terminal for an encrypted key that has no password file.
  SSL_CTX_set_default_passwd_cb(context, &KeyPassword::Give);
  SSL_CTX_set_default_passwd_cb_userdata(context, &password);
  const bool loaded = SSL_CTX_use_certificate_chain_file(context, files.certificate.c_str()) == 1 &&
                      SSL_CTX_use_PrivateKey_file(context, files.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                      SSL_CTX_check_private_key(context) == 1;
  // The context outlives the password: it keeps no way back to it.
  SSL_CTX_set_default_passwd_cb(context, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
  if (!loaded) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    SSL_CTX_free(context);
    if (password.asked() && !password.given()) {
      return "tls_key " + files.key + " is encrypted: set tls_key_password_file";
    }
    return "cannot load the TLS certificate and key: " + std::string(text);
  }
  // Frees what an earlier Prepare left in the same object; SSL_CTX_free accepts null.
  SSL_CTX_free(prepared.context_);
  prepared.context_ = context;
  return {};
}

// Needs a `prepared` that Prepare has filled: an empty one would leave the server without a
// context. Ownership moves, and the source is set to null so that its destructor does not free the
// installed context.
void TlsContext::Install(PreparedTls& prepared) {
  std::lock_guard<std::mutex> lock(mutex_);
  SSL_CTX_free(context_);
  context_ = prepared.context_;
  prepared.context_ = nullptr;
}

// On failure the context installed before stays in use.
std::string TlsContext::Load(const TlsFiles& files) {
  PreparedTls prepared;
  const std::string error = Prepare(files, prepared);
  if (error.empty()) Install(prepared);
  return error;
}

ssl_ctx_st* TlsContext::Acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The reference is taken under the mutex; otherwise Install could free the context between the
  // read and the count. The caller owes one SSL_CTX_free for it, and gets null when nothing is
  // installed.
  if (context_ != nullptr) SSL_CTX_up_ref(context_);
  return context_;
}

}  // namespace velk::server
