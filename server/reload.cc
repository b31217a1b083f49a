/*
 * Loads and checks a second configuration beside the running one, prepares the TLS pair and
 * credentials from it, and installs them only after the last step that can report an error.
 */
#include "server/reload.h"

#include "server/log.h"

namespace velk::server {

TlsFiles TlsFilesOf(const Config& config) {
  return {config.tlsCert, config.tlsKey, config.tlsKeyPasswordFile, config.tlsMinVersion};
}

ReloadResult Reload(int argc, char** argv, const Config& running, uid_t owner, TlsContext& tls,
                    Authenticator& auth) {
  ReloadResult result;
  Config fresh;
  Command command;
  result.error = LoadConfig(argc, argv, fresh, command);
  if (result.error.empty()) result.error = CheckConfig(fresh);
  if (!result.error.empty()) return result;
  LogLevel level = LogLevel::kInfo;
  ParseLogLevel(fresh.logLevel, level);
  // The auth mode decides which listeners are allowed: it changes only
  // with a restart, and the new file is read in the running mode.
  const bool anyTls = AnyTlsListener(running);
  PreparedTls pair;
  if (anyTls) result.error = TlsContext::Prepare(TlsFilesOf(fresh), pair);
  Authenticator::Credentials credentials;
  if (result.error.empty()) result.error = Authenticator::Prepare(running.auth, fresh.credentials, owner, credentials);
  // The last way out with an error: up to here only local objects were filled, so the running
  // settings are untouched.
  if (!result.error.empty()) return result;

  if (anyTls) tls.Install(pair);
  auth.Install(std::move(credentials));
  SetLogLevel(level);
  // Copies the reloadable keys onto the running configuration; any difference left is in a key
  // that needs a restart. A new log level alone compares equal.
  Config taken = running;
  taken.tlsCert = fresh.tlsCert;
  taken.tlsKey = fresh.tlsKey;
  taken.tlsKeyPasswordFile = fresh.tlsKeyPasswordFile;
  taken.tlsMinVersion = fresh.tlsMinVersion;
  taken.credentials = fresh.credentials;
  taken.logLevel = fresh.logLevel;
  result.restartNeeded = !(taken == fresh);
  return result;
}

}  // namespace velk::server
