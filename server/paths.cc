/*
 * Checks the text as a whole first, then rebuilds it component by component, so a returned path
 * has no slash at either end and no empty component.
 */
#include "server/paths.h"

#include <cstring>

namespace velk::server {

std::optional<std::string> NormalisePath(const char* path, const char** rule) {
  auto refuse = [&](const char* why) -> std::optional<std::string> {
    *rule = why;
    return std::nullopt;
  };
  if (path == nullptr || *path == 0) return refuse("empty");
  const size_t length = std::strlen(path);
  if (length > kLongestPath) return refuse("too-long");
  if (path[0] == '/') return refuse("absolute");
  std::string result;
  std::string_view rest(path, length);
  // Unsigned, so that bytes from 0x80 up do not compare as negative and get refused as control
  // characters.
  for (unsigned char c : rest) {
    if (c == '\\') return refuse("backslash");
    if (c < 0x20 || c == 0x7f) return refuse("control-character");
  }
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return refuse("dot-dot");
    if (!result.empty()) result += '/';
    result += part;
  }
  // "a//./b/" comes out as "a/b", while "./" leaves nothing and is refused here.
  if (result.empty()) return refuse("root");
  return result;
}

}  // namespace velk::server
