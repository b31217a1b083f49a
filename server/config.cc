/*
 * Builds a Config from an optional file and the command line, and checks that its settings fit
 * together. Both sources end in Set, which finds the key in one table of setters, so file keys and
 * flags share names, ranges and messages. The file is applied first and the flags after it in
 * their order, so a later value overrides an earlier one, except for keys that collect a list.
 * CheckConfig comes last, because its rules span several keys. Errors are returned as text, empty
 * for success, and `config` may then hold the settings made before the failure.
 */
#include "server/config.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <map>

#include "server/log.h"
#include "server/request_decoder.h"

namespace velk::server {
namespace {

// Removing '\r' as well lets files with CRLF line ends work. Text of blanks alone becomes empty.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The whole text must be the number: "30s" stops before the end and fails, as do a leading blank
// or '+'. from_chars reports overflow as an error. `value` can change even on false: 5000 against
// a limit of 3600 is stored, then refused.
bool ParseInt(const std::string& text, long long low, long long high, long long& value) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && at == end && value >= low && value <= high;
}

bool ParseYesNo(const std::string& text, bool& value) {
  // The comma makes the result true, meaning "understood", whatever was assigned. Without it "no"
  // below would count as a bad value. Spelling is case-sensitive.
  if (text == "yes" || text == "true" || text == "1") return value = true, true;
  if (text == "no" || text == "false" || text == "0") return value = false, true;
  return false;
}

// "HOST:PORT [tls]", with HOST in brackets for an IPv6 address.
bool ParseListen(const std::string& text, bool tls, ListenAddress& address) {
  std::string spec = Trim(text);
  const size_t space = spec.find_first_of(" \t");
  if (space != std::string::npos) {
    // The suffix can only switch TLS on, so a listen_tls address stays TLS without it. Any other
    // second word is refused.
    if (Trim(spec.substr(space)) != "tls") return false;
    tls = true;
    spec = spec.substr(0, space);
  }
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:7000"
  // splits into "[::1]" and "7000". An empty host is refused here, which also makes front() and
  // back() below valid.
  const size_t colon = spec.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = spec.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  long long port = 0;
  if (!ParseInt(spec.substr(colon + 1), 0, 65535, port)) return false;
  // Written only once everything has parsed. Port 0 is within the accepted range.
  address = {host, static_cast<uint16_t>(port), tls};
  return true;
}

using Setter = std::function<bool(Config&, const std::string&)>;

// Binds a table key to a member of Config, not to an object, so one table serves whichever Config
// is passed in. An empty value gives false, which Set reports as a bad value.
Setter Text(std::string Config::*field) {
  return [field](Config& c, const std::string& v) { return (c.*field = v), !v.empty(); };
}
// The bounds must lie within int, or the cast would change the number. The largest in the table is
// 1000000.
Setter Number(int Config::*field, long long low, long long high) {
  return [=](Config& c, const std::string& v) {
    long long n = 0;
    if (!ParseInt(v, low, high, n)) return false;
    c.*field = static_cast<int>(n);
    return true;
  };
}
Setter Switch(bool Config::*field) {
  return [field](Config& c, const std::string& v) { return ParseYesNo(v, c.*field); };
}

// Built on the first call and then shared. Keys are spelled with underscores, and LoadConfig
// converts flags to that form before they are looked up.
const std::map<std::string, Setter>& Setters() {
  static const std::map<std::string, Setter> setters = {
      {"data_root", Text(&Config::dataRoot)},
      {"listen", [](Config& c, const std::string& v) {
         ListenAddress a;
         // Appends, so repeated listen and listen_tls keys add up instead of replacing each other.
         return ParseListen(v, false, a) && (c.listeners.push_back(a), true);
       }},
      {"listen_tls", [](Config& c, const std::string& v) {
         ListenAddress a;
         return ParseListen(v, true, a) && (c.listeners.push_back(a), true);
       }},
      {"tls_cert", Text(&Config::tlsCert)},
      {"tls_key", Text(&Config::tlsKey)},
      {"tls_key_password_file", Text(&Config::tlsKeyPasswordFile)},
      {"tls_min_version", [](Config& c, const std::string& v) {
         return (v == "1.2" || v == "1.3") && (c.tlsMinVersion = v, true);
       }},
      {"port_file", Text(&Config::portFile)},
      {"auth", [](Config& c, const std::string& v) {
         if (v == "none") return c.auth = AuthMode::kNone, true;
         if (v == "password") return c.auth = AuthMode::kPassword, true;
         if (v == "token") return c.auth = AuthMode::kToken, true;
         return false;
       }},
      {"credentials", Text(&Config::credentials)},
      {"user", Text(&Config::user)},
      {"remote_lib_options", [](Config& c, const std::string& v) {
         if (v != "deny" && v != "allow") return false;
         c.allowLibOptions = v == "allow";
         return true;
       }},
      {"allow_plaintext_remote", Switch(&Config::allowPlaintextRemote)},
      {"durable_exclusive", Switch(&Config::durableExclusive)},
      {"follow_symlinks", [](Config& c, const std::string& v) {
         if (v != "no" && v != "within-root") return false;
         c.followSymlinksWithinRoot = v == "within-root";
         return true;
       }},
      {"log_level", [](Config& c, const std::string& v) {
         LogLevel level;
         // The parsed level serves only to reject unknown names; the text itself is stored.
         return ParseLogLevel(v, level) && (c.logLevel = v, true);
       }},
      {"keepalive_interval", Number(&Config::keepaliveInterval, 1, 3600)},
      {"session_lease", Number(&Config::sessionLease, 1, 86400)},
      {"max_connections", Number(&Config::maxConnections, 1, 1000000)},
      {"max_pending_handshakes", Number(&Config::maxPendingHandshakes, 1, 100000)},
      {"max_sessions", Number(&Config::maxSessions, 1, 1000000)},
      {"max_sessions_per_address", Number(&Config::maxSessionsPerAddress, 1, 1000000)},
      {"max_sessions_per_user", Number(&Config::maxSessionsPerUser, 1, 1000000)},
      {"max_handles_per_session", Number(&Config::maxHandlesPerSession, 1, 100000)},
      {"max_handles", Number(&Config::maxHandles, 1, 100000)},
      {"max_request_bytes", [](Config& c, const std::string& v) {
         long long n = 0;
         // The upper bound is the request decoder's own limit, so the configuration can lower the
         // frame size but not raise it past that.
         if (!ParseInt(v, 64, kHardMaxFrameLength, n)) return false;
         c.maxRequestBytes = static_cast<uint32_t>(n);
         return true;
       }},
      {"handshake_timeout", Number(&Config::handshakeTimeout, 1, 3600)},
      {"frame_timeout", Number(&Config::frameTimeout, 1, 3600)},
      {"write_timeout", Number(&Config::writeTimeout, 1, 3600)},
      {"drain_timeout", Number(&Config::drainTimeout, 0, 3600)},
  };
  return setters;
}

std::string Set(Config& config, const std::string& key, const std::string& value) {
  if (key.rfind("lib_option.", 0) == 0) {
    long long option = 0, number = 0;
    // 11 is the length of "lib_option.", so "lib_option.3 = 10" appends the pair (3, 10). The
    // value is limited to the 32-bit range so that the cast keeps it, and repeated options are
    // kept in order.
    if (!ParseInt(key.substr(11), 0, 6, option) || !ParseInt(value, -2147483648LL, 2147483647LL, number)) {
      return "bad value for " + key;
    }
    config.libOptions.emplace_back(static_cast<int>(option), static_cast<int>(number));
    return {};
  }
  const auto found = Setters().find(key);
  if (found == Setters().end()) return "unknown key " + key;
  if (!found->second(config, value)) return "bad value for " + key;
  return {};
}

std::string LoadFile(const std::string& path, Config& config) {
  std::ifstream file(path);
  if (!file) return "cannot read " + path;
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    // A '#' starts a comment anywhere in the line, so a value in the file cannot contain one.
    // Flags are not cut this way.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = Trim(line);
    if (line.empty()) continue;
    // Splits at the first '=', so a value may contain more of them.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return path + ":" + std::to_string(number) + ": no '='";
    const std::string error = Set(config, Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
    if (!error.empty()) return path + ":" + std::to_string(number) + ": " + error;
  }
  return {};
}

}  // namespace

// Judges the text alone and resolves nothing: apart from "localhost", a host name counts as remote
// even if it leads to this machine.
bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return host == "localhost";
}

bool AnyTlsListener(const Config& config) {
  for (const ListenAddress& l : config.listeners) {
    if (l.tls) return true;
  }
  return false;
}

std::string LoadConfig(int argc, char** argv, Config& config, Command& command) {
  // Flags as key/value pairs, in order; the configuration file goes first.
  std::vector<std::pair<std::string, std::string>> flags;
  int first = 1;
  // Recognised as the first argument only; further on it is an unexpected argument.
  if (argc > 1 && std::string(argv[1]) == "hash-password") {
    command.hashPassword = true;
    first = 2;
  }
  std::string configPath;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) return "unexpected argument " + arg;
    arg = arg.substr(2);
    if (arg == "check-config") { command.checkConfig = true; continue; }
    if (arg == "version") { command.version = true; continue; }
    // Accepted without effect, and it takes no value.
    if (arg == "foreground") continue;
    std::string value;
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    } else if (i + 1 < argc) {
      // The next argument is taken as it stands, even if it starts with "--". "--max-sessions 5"
      // and "--max-sessions=5" give the same pair.
      value = argv[++i];
    } else {
      return "--" + arg + " needs a value";
    }
    // Only the key is converted, never the value. The switches above are compared before this, so
    // they are known in their hyphen spelling only.
    for (char& c : arg) c = c == '-' ? '_' : c;
    if (arg == "config") {
      configPath = value;
    } else if (command.hashPassword && arg == "user") {
      // After hash-password, --user names whose line to make and does not reach Config::user.
      command.hashUser = value;
    } else {
      flags.emplace_back(arg, value);
    }
  }
  // Returns before the file is read or a flag applied, so `config` stays as it came and the
  // collected flags are not checked.
  if (command.hashPassword || command.version) return {};
  if (!configPath.empty()) {
    const std::string error = LoadFile(configPath, config);
    if (!error.empty()) return error;
  }
  // Listeners named on the command line replace those of the file.
  bool listenFlag = false;
  for (const auto& [key, value] : flags) {
    // Clearing once is essential: the first listen flag drops the file's addresses, and later ones
    // must add to it. Two listeners in the file and two flags leave the two from the flags.
    if ((key == "listen" || key == "listen_tls") && !listenFlag) {
      config.listeners.clear();
      listenFlag = true;
    }
    const std::string error = Set(config, key, value);
    if (!error.empty()) return error;
  }
  return {};
}

std::string CheckConfig(const Config& config) {
  if (config.dataRoot.empty()) return "data_root is not set";
  if (config.listeners.empty()) return "no listen address";
  bool tls = false;
  for (const ListenAddress& l : config.listeners) {
    const bool loopback = IsLoopback(l.host);
    tls = tls || l.tls;
    // allow_plaintext_remote lifts this rule alone. The next one has no override: without
    // authentication a non-loopback address is refused even with TLS.
    if (!l.tls && !loopback && !config.allowPlaintextRemote) {
      return "plain listener on non-loopback address " + l.host +
             " (use tls, or allow_plaintext_remote = yes)";
    }
    if (config.auth == AuthMode::kNone && !loopback) {
      return "auth = none is allowed on loopback listeners only (" + l.host + ")";
    }
  }
  // Stands after the loop because one TLS listener among several is enough to need the certificate
  // and key.
  if (tls && (config.tlsCert.empty() || config.tlsKey.empty())) {
    return "a TLS listener needs tls_cert and tls_key";
  }
  // Tests only that a path was given. Reading the file and checking its mode and owner is the work
  // of Authenticator::Prepare.
  if (config.auth != AuthMode::kNone && config.credentials.empty()) {
    return "auth = password or token needs credentials";
  }
  return {};
}

}  // namespace velk::server
