// The lexical rules for paths that clients send (erase, create, open). A
// path is always relative to the session's root: absolute paths, `..`
// components, backslashes (no share roots here) and control characters are
// refused, as are paths longer than a local open accepts. `.` components and
// repeated slashes are dropped. Resolution beneath the root (symbolic links)
// is the platform layer's confinement, not this file's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::server {

inline constexpr size_t kLongestPath = 511;

// The normalised relative path, or nothing when a rule refuses it; `rule`
// then names the rule (for the log).
std::optional<std::string> NormalisePath(const char* path, const char** rule);

}  // namespace velk::server
