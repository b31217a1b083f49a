// The server's configuration: a file of `key = value` lines (`#` starts a
// comment; `listen` and `lib_option.N` may repeat) and command-line flags
// with the same words (`--key value` or `--key=value`, `_` written as `-`),
// which override the file. Checked as a whole before anything starts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velk::server {

struct ListenAddress {
  std::string host;  // as written, without brackets
  uint16_t port = 0;
  bool tls = false;
  bool operator==(const ListenAddress&) const = default;
};

enum class AuthMode { kNone, kPassword, kToken };

struct Config {
  std::string dataRoot;
  std::vector<ListenAddress> listeners;
  std::string tlsCert, tlsKey;
  std::string tlsKeyPasswordFile;  // holds the password of an encrypted tls_key
  std::string tlsMinVersion = "1.2";
  std::string portFile;
  AuthMode auth = AuthMode::kNone;
  std::string credentials;
  std::string user;  // the account a server started as root runs as
  bool allowLibOptions = false;
  bool allowPlaintextRemote = false;
  bool durableExclusive = true;
  bool followSymlinksWithinRoot = false;
  std::string logLevel = "info";
  int keepaliveInterval = 20;
  int sessionLease = 60;
  int maxConnections = 256;
  int maxPendingHandshakes = 64;
  int maxSessions = 128;
  int maxSessionsPerAddress = 32;
  int maxSessionsPerUser = 16;
  int maxHandlesPerSession = 32;
  int maxHandles = 4088;  // all sessions together
  uint32_t maxRequestBytes = 1024 * 1024;
  int handshakeTimeout = 10;
  int frameTimeout = 30;
  int writeTimeout = 30;
  int drainTimeout = 20;
  std::vector<std::pair<int, int>> libOptions;  // lib_option.N = value, in order

  bool operator==(const Config&) const = default;
};

// What the command line asks for besides the configuration.
struct Command {
  bool checkConfig = false;
  bool version = false;
  bool hashPassword = false;
  std::string hashUser;  // hash-password --user NAME
};

// Reads the flags (and the file that --config names, first). Returns an
// empty text on success, else what is wrong (for one line on stderr).
std::string LoadConfig(int argc, char** argv, Config& config, Command& command);

// The checks that need no file system: listeners present, plain listeners
// and auth none only on loopback (unless allowed), TLS files for TLS
// listeners, limits in range. Empty text when the configuration is sound.
std::string CheckConfig(const Config& config);

bool IsLoopback(const std::string& host);
bool AnyTlsListener(const Config& config);

}  // namespace velk::server
