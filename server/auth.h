// Checking the two set-up texts of a new session.
//
//   none      nothing is checked; the session has the server's rights
//   password  text 1 is a user name, text 2 its password, checked against a
//             credentials file of salted scrypt hashes, one user a line:
//               name:$scrypt$N$r$p$salt_b64$hash_b64:role[:subroot]
//             role `rw` or `ro`; `subroot` confines the user below the root
//   token     text 2 must equal one of the file's lines (hex tokens of at
//             least 32 random bytes); text 1 is only a label for the log
//
// Comparisons run in constant time. Missing texts count as empty, which
// password and token refuse. Nothing here logs or keeps a secret.
#pragma once

#include <memory>
#include <mutex>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "server/config.h"

namespace velk::server {

struct Identity {
  std::string user;     // for the log and the per-user cap
  bool readOnly = false;
  std::string subroot;  // normalised, "" for the whole root
};

class Authenticator {
 public:
  struct Entry {
    std::string name;
    uint64_t n = 0;
    uint64_t r = 0, p = 0;
    std::vector<unsigned char> salt, hash;
    Identity identity;
  };
  // A credentials file as read, not yet used to admit anyone. Its tokens are
  // wiped from memory when it goes.
  struct Credentials {
    Credentials() = default;
    Credentials(Credentials&&) = default;
    Credentials& operator=(Credentials&&) = default;
    ~Credentials();
    AuthMode mode = AuthMode::kNone;
    std::vector<Entry> entries;        // password mode
    std::vector<std::string> tokens;   // token mode
  };

  // Reads the credentials file for `mode` (none needs none) into `out`. The
  // file must be mode 0600 and belong to `owner`, the user the server runs
  // as. Empty text on success, else what is wrong.
  static std::string Prepare(AuthMode mode, const std::string& path, uid_t owner, Credentials& out);
  // Admits sessions by `credentials` from now on.
  void Install(Credentials&& credentials);
  // Prepare, then Install on success; on failure the entries loaded before
  // stay in use.
  std::string Load(AuthMode mode, const std::string& path, uid_t owner);
  // The identity of a session whose set-up texts are `text1`, `text2`, or
  // nothing when they are refused (`reason` then says why, for the log).
  std::optional<Identity> Check(const char* text1, const char* text2, const char** reason) const;

 private:
  mutable std::mutex mutex_;
  Credentials current_;
};

// One credentials line for user `name` with password `password` (a fresh
// salt each time), role rw. Empty text when hashing fails.
std::string HashPasswordLine(const std::string& name, const std::string& password);

}  // namespace velk::server
