// The server's log: one line per event on stderr, `key=value` words after
// the level and the event name. Never given record data, keys, passwords,
// set-up texts or tokens: callers pass only what may be shown.
#pragma once

#include <string>

namespace velk::server {

enum class LogLevel { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);
// Writes "level=L event=E <fields>" when `level` is enabled. `fields` is a
// space-separated list of key=value words, already quoted where needed.
void Log(LogLevel level, const char* event, const std::string& fields = {});

// A value for a key=value word: kept as it is when it holds only safe
// characters, otherwise quoted with control characters and quotes escaped.
std::string Quoted(const std::string& value);

// Parses "error", "warn", "info" or "debug"; false for anything else.
bool ParseLogLevel(const std::string& text, LogLevel& level);

}  // namespace velk::server
