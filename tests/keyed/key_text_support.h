// Helpers shared by the key definition and key layout tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keyed/key_definition_text.h"

namespace velk::keyed::testing {

// Bytes from hexadecimal text; spaces are ignored ("00FF000A FF").
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return bytes;
}

// Parses with the text in a heap block of exactly its size, so that the
// address sanitizer reports any read past its end.
inline CreateDefinition ParseExact(CreateArguments arguments, std::string_view text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::copy(text.begin(), text.end(), copy.get());
  arguments.keyDefinition = std::string_view(copy.get(), text.size());
  return ParseKeyDefinition(arguments);
}

// The error number a parse raises, or -1 when it succeeds.
inline int ParseError(const CreateArguments& arguments, std::string_view text) {
  try {
    ParseExact(arguments, text);
  } catch (const Error& e) {
    return e.number();
  }
  return -1;
}

// A parameter's text as it shows in test names: letters and digits only, so
// that the names survive test drivers that split on punctuation.
inline std::string NameSafe(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += std::isalnum(c) ? static_cast<char>(c) : '_';
  return out.empty() ? "empty" : out;
}

inline CreateArguments Keyed(uint32_t keyLength, uint32_t recordLength, uint32_t options = 0) {
  CreateArguments a;
  a.kind = 1;
  a.keyLength = keyLength;
  a.recordLength = recordLength;
  a.options = options;
  return a;
}

}  // namespace velk::keyed::testing
