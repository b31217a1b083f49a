// What every command of the velk tool shares: its exit statuses, the
// failure type that carries a status and a message to main(), the library
// session and open handles, the common options and the progress bar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk.h"

namespace velk::tool {

// Exit statuses: success, the file has a problem (check, rebuild), usage
// error or a failed call.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFileProblem = 1;
inline constexpr int kExitFailure = 2;

// Thrown by commands; main() prints the message on standard error and exits
// with the status.
struct ToolFailure {
  int status;
  std::string message;
};

[[noreturn]] void UsageError(const std::string& message);
[[noreturn]] void Fail(const std::string& message);

// The library's text for a return code, "error N: TEXT".
std::string ErrorText(int code);

// Returns `code` when it is not negative; otherwise fails with the call's
// name, the code, the error number and its text.
int Check(int code, const std::string& call);

// Options every command accepts.
struct CommonOptions {
  bool quiet = false;  // no progress bar
  bool json = false;   // reports as one JSON object
  std::string server;  // HOST:PORT of a file server; empty for local files
  bool tls = false;    // reach the server over TLS
  std::string ca;      // TLS: the certificate the server's must chain to
  std::string user;    // the server's user name (set-up text 1)
  std::string secretFile;  // a file whose first line is the password or token (set-up text 2)
};

// The library initialised once and one service on it, local or (with
// --server) remote, ended (every handle of the service closed) when the
// session goes.
class Session {
 public:
  explicit Session(const CommonOptions& options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  int service() const { return service_; }
  bool remote() const { return remote_; }
  // Whether `path` names a file of the service.
  bool FileExists(const std::string& path) const;

 private:
  int service_ = 0;
  bool remote_ = false;
};

// Fails with a usage error when the command was given --server: `what` works
// on the stored bytes of local files only.
void RequireLocal(const CommonOptions& options, const std::string& what);

// An open handle, closed when it goes.
class Handle {
 public:
  Handle(const Session& session, const std::string& path, int mode);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int id() const { return handle_; }
  const std::string& path() const { return path_; }
  int Info(int which) const;  // VelkGetFileInfo; a failure fails the command

 private:
  int handle_ = 0;
  std::string path_;
};

// Open modes the tool uses.
inline constexpr int kOpenShared = VELK_OPEN_SHARED;
inline constexpr int kOpenExclusive = VELK_OPEN_EXCLUSIVE;
inline constexpr int kOpenReadOnly = VELK_OPEN_READ_ONLY;

// A progress bar on standard error, drawn only when standard error is a
// terminal and --quiet is not given; redrawn at most once per percent.
class Progress {
 public:
  Progress(const CommonOptions& options, const std::string& label, uint64_t total);
  ~Progress();  // ends the line
  void Step(uint64_t done);

 private:
  bool shown_ = false;
  std::string label_;
  uint64_t total_;
  int lastPercent_ = -1;
};

// Parses an unsigned number (decimal, or hexadecimal after 0x) for option
// `name`; a malformed or out-of-range value is a usage error.
uint64_t ParseNumber(const std::string& name, const std::string& text, uint64_t max);

// A key or record given on the command line, in the escaped form.
std::string ParseBytes(const std::string& name, const std::string& text);

// A minimal writer of one flat-or-nested JSON object on standard output.
class Json {
 public:
  static std::string Quote(const std::string& text);
};

}  // namespace velk::tool
