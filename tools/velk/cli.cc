/*
 * Turns failed library calls and bad option values into a thrown ToolFailure, so the code after a
 * check can take success for granted. A Session brings the library up and creates a service, and a
 * Handle then opens a file on that service. Both release what they hold in their destructors, so a
 * Session must outlive its Handles. The result of library initialisation is the one state that
 * sessions share.
 */
#include "tools/velk/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>

#include "tools/velk/escape.h"
#include "velk.h"

namespace velk::tool {

void UsageError(const std::string& message) { throw ToolFailure{kExitFailure, message}; }
void Fail(const std::string& message) { throw ToolFailure{kExitFailure, message}; }

std::string ErrorText(int code) {
  char text[256] = "";
  size_t size = sizeof text;
  // A negative result means the lookup itself failed; the number shown is then the complement of
  // the code, so -5 gives 4.
  const int number = VelkGetError(code, text, &size);
  return "error " + std::to_string(number < 0 ? ~code : number) + ": " + text;
}

int Check(int code, const std::string& call) {
  if (code >= 0) return code;
  Fail(call + " failed with " + std::to_string(code) + " (" + ErrorText(code) + ")");
}

Session::Session(const CommonOptions& options) {
  // A tool process initialises the library once; a second Session reuses it.
  static const int init = VelkLibInit(0);
  // The static keeps the first result, so after a failed initialisation each later Session fails
  // here too instead of trying again.
  if (init < 0 && init != VELK_CODE(VELK_E_ALREADY_ACTIVE)) Check(init, "VelkLibInit");
  if (options.server.empty()) {
    if (options.tls || !options.ca.empty() || !options.user.empty() || !options.secretFile.empty())
      UsageError("--tls, --ca, --user and --secret-file need --server HOST:PORT");
    Check(VelkCreateService(&service_, nullptr, 0, 0, nullptr, nullptr, nullptr), "VelkCreateService");
    return;
  }
  // HOST:PORT, the host in brackets when it is an IPv6 address ([::1]:7000).
  const size_t colon = options.server.rfind(':');
  if (colon == std::string::npos || colon == 0) UsageError("--server takes HOST:PORT");
  std::string host = options.server.substr(0, colon);
  // The last colon splits off the port, so [::1]:7000 leaves [::1] here and the host becomes ::1.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ParseNumber also takes hexadecimal, so 0x1B58 is port 7000; an empty port is refused there as
  // not a number.
  const unsigned port = unsigned(ParseNumber("--server port", options.server.substr(colon + 1), 65535));
  if (port == 0) UsageError("--server: the port must not be 0");
  if (!options.ca.empty() && !options.tls) UsageError("--ca needs --tls");
  // The secret comes from a file, never from the command line, where other
  // users of the machine could read it.
  std::string secret;
  if (!options.secretFile.empty()) {
    std::ifstream in(options.secretFile);
    // An empty file fails here, but a blank first line is read as an empty secret.
    if (!in || !std::getline(in, secret)) Fail("cannot read " + options.secretFile);
  }
  const int code = VelkCreateService(&service_, host.c_str(), port, options.tls ? 1 : 0,
                                     options.ca.empty() ? nullptr : options.ca.c_str(),
                                     options.user.empty() ? nullptr : options.user.c_str(),
                                     options.secretFile.empty() ? nullptr : secret.c_str());
  // Comes before Check, which throws on failure and would skip this step.
  std::fill(secret.begin(), secret.end(), '\0');
  Check(code, "VelkCreateService " + options.server);
  remote_ = true;
}

bool Session::FileExists(const std::string& path) const {
  if (!remote_) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0;
  }
  int handle = 0;
  const int code = VelkOpen(service_, &handle, path.c_str(), 0, nullptr, nullptr, VELK_OPEN_READ_ONLY);
  if (code >= 0) VelkClose(handle);
  // Any other failure counts as existing, since the file may be there and still refuse to open.
  return code != VELK_CODE(VELK_E_NO_SUCH_FILE);
}

void RequireLocal(const CommonOptions& options, const std::string& what) {
  if (!options.server.empty()) UsageError(what + " works on local files only, not with --server");
}

Session::~Session() {
  if (service_ != 0) VelkDestroyService(service_);
}

Handle::Handle(const Session& session, const std::string& path, int mode) : path_(path) {
  // If the open fails, Check throws out of the constructor and the destructor never runs, so there
  // is nothing to close.
  Check(VelkOpen(session.service(), &handle_, path.c_str(), 0, nullptr, nullptr, mode),
        "VelkOpen " + path);
}

Handle::~Handle() {
  if (handle_ != 0) VelkClose(handle_);
}

int Handle::Info(int which) const {
  int value = 0;
  Check(VelkGetFileInfo(handle_, which, &value), "VelkGetFileInfo");
  // The value is signed; callers reading a file length cast it through uint32_t, so that lengths
  // from 2 GiB up do not turn negative.
  return value;
}

Progress::Progress(const CommonOptions& options, const std::string& label, uint64_t total)
    : shown_(!options.quiet && ::isatty(STDERR_FILENO) == 1), label_(label), total_(total) {}

Progress::~Progress() {
  // lastPercent_ is still -1 when no bar was drawn, and then no line needs ending.
  if (shown_ && lastPercent_ >= 0) std::fputc('\n', stderr);
}

void Progress::Step(uint64_t done) {
  // A total of 0 would divide by zero below.
  if (!shown_ || total_ == 0) return;
  const int percent = done >= total_ ? 100 : int(done * 100 / total_);
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  constexpr int kWidth = 40;
  // 512 of 2048 is 25 percent, which gives 10 marks, padded with 30 dots.
  std::string bar(size_t(percent * kWidth / 100), '#');
  bar.resize(kWidth, '.');
  std::fprintf(stderr, "\r%-8s [%s] %3d%% %llu/%llu", label_.c_str(), bar.c_str(), percent,
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_));
  std::fflush(stderr);
}

uint64_t ParseNumber(const std::string& name, const std::string& text, uint64_t max) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // strtoull would accept leading spaces, a sign or trailing text, and would wrap -1 to a huge
  // value, so anything but digits is refused first.
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                            std::string::npos)
    UsageError(name + ": not a number: " + text);
  // strtoull sets errno on overflow but does not clear it on success. The ERANGE test matters when
  // max is the largest 64-bit value, which an overflowed result would not exceed.
  errno = 0;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno == ERANGE || value > max)
    UsageError(name + ": " + text + " is above " + std::to_string(max));
  return value;
}

std::string ParseBytes(const std::string& name, const std::string& text) {
  const std::optional<std::string> bytes = Unescape(text);
  if (!bytes) UsageError(name + ": a backslash must start \\\\ or \\xHH: " + text);
  return *bytes;
}

std::string Json::Quote(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      // Bytes outside printable ASCII (names may hold any byte) are given as
      // code points of the same value, so the output is always valid JSON.
      out += "\\u00";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace velk::tool
