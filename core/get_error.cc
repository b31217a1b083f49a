// VelkGetError: turns a return code into its message text. Needs no
// initialised library and no service.
#include <cstring>

#include "base/error.h"
#include "velk.h"

extern "C" VELK_API int VelkGetError(int code, char* buffer, size_t* size) {
  if (code >= 0) return -1;
  const int number = ~code;
  if (buffer == nullptr) return number;
  if (size == nullptr) return velk::ReturnCodeOf(velk::kErrInvalidParameter);
  const std::string_view text = velk::ErrorText(number);
  const size_t capacity = *size;
  *size = text.size() + 1;
  if (capacity < text.size() + 1) return velk::ReturnCodeOf(velk::kErrStringLength);
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return number;
}
