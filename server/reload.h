// What a running server takes up again on SIGHUP: the TLS pair (with the
// password file of its key), the credentials or token file and the log
// level. The configuration is read again the way the server was started.
// Everything is read and checked first and then put in use together, so a
// reload that fails anywhere changes nothing.
#pragma once

#include <sys/types.h>

#include <string>

#include "server/auth.h"
#include "server/config.h"
#include "server/tls.h"

namespace velk::server {

TlsFiles TlsFilesOf(const Config& config);

struct ReloadResult {
  std::string error;         // empty when the new settings are in use
  bool restartNeeded = false;  // other keys changed too; they wait for a restart
};

// `running` is the configuration the server started with, `owner` the user
// the credentials file must belong to.
ReloadResult Reload(int argc, char** argv, const Config& running, uid_t owner, TlsContext& tls,
                    Authenticator& auth);

}  // namespace velk::server
