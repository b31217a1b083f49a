// The byte escaping of the velk tool's text formats (dumps, keys on the
// command line, scan output): any byte string becomes one line of printable
// text and back, exactly.
//
//   bytes 0x20..0x7E other than backslash   themselves
//   backslash                               \\ (two backslashes)
//   any other byte                          \xHH (two lower-case hex digits)
//
// Escaping is deterministic, so equal byte strings always give equal text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::tool {

std::string Escape(std::string_view bytes);

// The bytes of `text`, or nothing when it holds a backslash that does not
// start "\\" or "\x" followed by two hexadecimal digits (either case).
std::optional<std::string> Unescape(std::string_view text);

}  // namespace velk::tool
