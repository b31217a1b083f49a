/*
 * Turns a credentials file into records and decides from two texts whether a session is admitted,
 * and as whom. Prepare builds a complete Credentials object apart from the live one, Install swaps
 * it in under the mutex, and Check reads the installed set under the same mutex. A failed reload
 * therefore leaves the set in use as it was. Until the first Install the mode is none and Check
 * admits everyone, so loading has to come before sessions. HashPasswordLine writes the line format
 * that Prepare parses.
 */
#include "server/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "server/paths.h"

namespace velk::server {
namespace {

// Cost of newly made hashes. Stored entries carry their own N, r and p, so changing these leaves
// existing lines valid. Scrypt needs about 128 * N * r bytes, here 128 * 32768 * 8 = 32 MiB, well
// under the limit below.
constexpr uint64_t kScryptN = 1u << 15, kScryptR = 8, kScryptP = 1;
constexpr size_t kSaltBytes = 16, kHashBytes = 32;
constexpr uint64_t kScryptMemory = 256u * 1024u * 1024u;

std::string Base64(const std::vector<unsigned char>& bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends. A 16-byte salt gets 4 * 6 + 1 = 25 and is cut to 24 below.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Unbase64(const std::string& text, std::vector<unsigned char>& bytes) {
  if (text.empty() || text.size() % 4 != 0) return false;
  bytes.assign(text.size() / 4 * 3, 0);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t length = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes. 24 characters ending in "==" give n =
  // 18, and the two '=' bring the length back to 16.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;
  bytes.resize(length);
  return true;
}

// False when OpenSSL rejects the cost, for example an N that is no power of two or one that needs
// more than kScryptMemory. `out` has `length` bytes either way, so the result must be tested
// before they are used.
bool Scrypt(std::string_view password, const std::vector<unsigned char>& salt, uint64_t n,
            uint64_t r, uint64_t p, std::vector<unsigned char>& out, size_t length) {
  out.assign(length, 0);
  return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p,
                        kScryptMemory, out.data(), out.size()) == 1;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  // getline yields no part after a final separator. Without this line "a:b:rw:" would count three
  // fields instead of four.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

bool SameBytes(std::string_view a, std::string_view b) {
  // The lengths of tokens are not secret; their bytes are.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Authenticator::Credentials::~Credentials() {
  for (std::string& token : tokens) OPENSSL_cleanse(token.data(), token.size());
}

std::string Authenticator::Prepare(AuthMode mode, const std::string& path, uid_t owner,
                                   Credentials& out) {
  // Filled apart from `out`, so a return at a bad line leaves the caller's object unchanged, and
  // the destructor wipes the tokens read so far.
  Credentials loaded;
  loaded.mode = mode;
  if (mode == AuthMode::kNone) {
    out = std::move(loaded);
    return {};
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return "cannot read credentials " + path;
  // Tests the group and other bits only: 0600 and 0400 pass, 0640 does not.
  if ((status.st_mode & 077) != 0) return "credentials " + path + " must be mode 0600";
  if (status.st_uid != owner) return "credentials " + path + " must belong to the server's user";
  std::ifstream file(path);
  if (!file) return "cannot read credentials " + path;
  std::vector<Entry>& entries = loaded.entries;
  std::vector<std::string>& tokens = loaded.tokens;
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    // With CRLF line ends the '\r' would stay in the last field, and "rw\r" would fail as a role.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (mode == AuthMode::kToken) {
      if (line.size() < 64 || line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return where + "a token is at least 64 hex digits";
      }
      // Kept as text, not as decoded bytes, so Check distinguishes upper-case from lower-case
      // digits.
      tokens.push_back(line);
      continue;
    }
    const std::vector<std::string> fields = Split(line, ':');
    if (fields.size() < 3 || fields.size() > 4) return where + "expected name:hash:role[:subroot]";
    // "$scrypt$32768$8$1$salt$hash" gives seven parts, the first one empty because the text starts
    // with '$'.
    const std::vector<std::string> hash = Split(fields[1], '$');
    Entry entry;
    entry.name = fields[0];
    entry.identity.user = fields[0];
    try {
      // The count is tested before the parts are indexed. The throw joins those of stoull, which
      // raises on text that is no number or is too large, so these cases share one message.
      if (hash.size() != 7 || !hash[0].empty() || hash[1] != "scrypt") throw 0;
      entry.n = std::stoull(hash[2]);
      entry.r = std::stoull(hash[3]);
      entry.p = std::stoull(hash[4]);
    } catch (...) {
      return where + "bad hash";
    }
    // An empty hash must not get in: Check compares as many bytes as the entry holds, and
    // comparing zero bytes would match any password.
    if (entry.name.empty() || !Unbase64(hash[5], entry.salt) || !Unbase64(hash[6], entry.hash) ||
        entry.hash.empty()) {
      return where + "bad hash";
    }
    if (fields[2] != "rw" && fields[2] != "ro") return where + "role must be rw or ro";
    entry.identity.readOnly = fields[2] == "ro";
    if (fields.size() == 4 && !fields[3].empty()) {
      const char* rule = nullptr;
      const std::optional<std::string> sub = NormalisePath(fields[3].c_str(), &rule);
      if (!sub) return where + "bad subroot";
      entry.identity.subroot = *sub;
    }
    entries.push_back(std::move(entry));
  }
  OPENSSL_cleanse(line.data(), line.size());
  out = std::move(loaded);
  return {};
}

void Authenticator::Install(Credentials&& credentials) {
  // Declared outside the locked block so that the replaced set is wiped and freed after the mutex
  // is released.
  Credentials old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(current_);
    current_ = std::move(credentials);
  }
}

std::string Authenticator::Load(AuthMode mode, const std::string& path, uid_t owner) {
  Credentials credentials;
  std::string error = Prepare(mode, path, owner, credentials);
  if (error.empty()) Install(std::move(credentials));
  return error;
}

std::optional<Identity> Authenticator::Check(const char* text1, const char* text2,
                                             const char** reason) const {
  // Held to the end, through the scrypt run as well: `found` below points into current_.entries,
  // which Install would otherwise replace meanwhile. Password checks thus run one at a time.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string label = text1 != nullptr ? text1 : "";
  // The secret is read where it lies, never copied.
  const std::string_view secret = text2 != nullptr ? text2 : "";
  if (current_.mode == AuthMode::kNone) return Identity{label.empty() ? "-" : label, false, {}};
  if (secret.empty()) {
    *reason = "missing-secret";
    return std::nullopt;
  }
  if (current_.mode == AuthMode::kToken) {
    bool found = false;
    // SameBytes stands before `|| found` so that it runs for every token. The other order would
    // stop comparing after a match and let the time show its position.
    for (const std::string& token : current_.tokens) found = SameBytes(token, secret) || found;
    if (!found) {
      *reason = "unknown-token";
      return std::nullopt;
    }
    return Identity{label.empty() ? "token" : label, false, {}};
  }
  const Entry* found = nullptr;
  for (const Entry& entry : current_.entries) {
    // The loop goes on after a match, so with duplicate names the last line counts.
    if (entry.name == label) found = &entry;
  }
  std::vector<unsigned char> hash;
  if (found == nullptr) {
    // An unknown user costs one hash too, so that the time of a refusal does
    // not tell which user names exist.
    const std::vector<unsigned char> salt(kSaltBytes, 0);
    Scrypt(secret, salt, kScryptN, kScryptR, kScryptP, hash, kHashBytes);
  } else if (Scrypt(secret, found->salt, found->n, found->r, found->p, hash, found->hash.size()) &&
             CRYPTO_memcmp(hash.data(), found->hash.data(), hash.size()) == 0) {
    // Reached when the key derived with the entry's own salt, cost and length equals the stored
    // one. A failed Scrypt ends in the same refusal as a wrong password.
    return found->identity;
  }
  *reason = "bad-user-or-password";
  return std::nullopt;
}

std::string HashPasswordLine(const std::string& name, const std::string& password) {
  std::vector<unsigned char> salt(kSaltBytes), hash;
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
  if (!Scrypt(password, salt, kScryptN, kScryptR, kScryptP, hash, kHashBytes)) return {};
  // The '$' after the colon makes the empty first part that Prepare expects. `name` goes in as
  // given and must hold no ':', which would shift the fields.
  return name + ":$scrypt$" + std::to_string(kScryptN) + "$" + std::to_string(kScryptR) + "$" +
         std::to_string(kScryptP) + "$" + Base64(salt) + "$" + Base64(hash) + ":rw";
}

}  // namespace velk::server
