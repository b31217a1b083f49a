/*
 * Writes log lines to stderr for all threads, filtered by one shared level that can change while
 * they run.
 */
#include "server/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace velk::server {
namespace {

std::atomic<int> currentLevel{static_cast<int>(LogLevel::kInfo)};
std::mutex logMutex;
// Indexed by LogLevel, so the order must match the enum. At kInfo (2), kWarn (1) is written and
// kDebug (3) is not.
constexpr const char* kLevelNames[] = {"error", "warn", "info", "debug"};

}  // namespace

void SetLogLevel(LogLevel level) { currentLevel.store(static_cast<int>(level)); }

bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= currentLevel.load(); }

void Log(LogLevel level, const char* event, const std::string& fields) {
  if (!LogEnabled(level)) return;
  // Keeps lines from different threads whole and unmixed.
  std::lock_guard<std::mutex> lock(logMutex);
  std::fprintf(stderr, "level=%s event=%s%s%s\n", kLevelNames[static_cast<int>(level)], event,
               fields.empty() ? "" : " ", fields.c_str());
  std::fflush(stderr);
}

// One unusual character quotes the whole value: a b becomes "a b", and a newline becomes \x0a, so
// an event stays on one line. An empty value becomes "".
std::string Quoted(const std::string& value) {
  bool plain = !value.empty();
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) plain = false;
  }
  if (plain) return value;
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < ' ' || c >= 0x7f) {
      // Room for four characters and the terminating zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Leaves level unchanged when no name matches exactly.
bool ParseLogLevel(const std::string& text, LogLevel& level) {
  for (int i = 0; i < 4; ++i) {
    if (text == kLevelNames[i]) {
      level = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

}  // namespace velk::server
