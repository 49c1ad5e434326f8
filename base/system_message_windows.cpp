/*
 * Turns errno values and Windows error codes into text, falling back to the number when the system
 * yields none.
 */
#include <windows.h>

#include <string.h>

#include <string>

#include "base/system_message.h"

namespace base {

std::string SystemMessage(int error_number) {
  char buffer[256] = {};
  if (strerror_s(buffer, sizeof buffer, error_number) != 0 || buffer[0] == '\0') {
    return "errno " + std::to_string(error_number);
  }
  return buffer;
}

std::string WindowsMessage(unsigned long code) {
  wchar_t* wide = nullptr;
  // The system allocates the text and stores its address in `wide`, hence the cast; LocalFree
  // releases it below. Inserts such as %1 stay as they are, because no arguments are passed.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string text;
  if (length > 0 && wide != nullptr) {
    // This first call only measures. With an explicit length, `size` counts no terminating null.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    if (size > 0) {
      text.resize(static_cast<std::size_t>(size));
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text.data(), size, nullptr,
                          nullptr);
    }
  }
  if (wide != nullptr) LocalFree(wide);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // Also reached when the lookup or conversion fails: code 5 would give "error 5".
  if (text.empty()) return "error " + std::to_string(code);
  return text;
}

}  // namespace base
