// Standard output on Windows: a console gets UTF-16, a file or a pipe the bytes as they are.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "client/console_output.h"
#include "client/console_text.h"

namespace client {
namespace {

// The handle behind `fd`, or nullptr when there is none.
HANDLE HandleOf(int fd) {
  const std::intptr_t value = _get_osfhandle(fd);
  return IsStandardHandle(value) ? reinterpret_cast<HANDLE>(value) : nullptr;
}

}  // namespace

ConsoleOutputSetup::ConsoleOutputSetup(int fd) : fd_(fd) {
  const HANDLE handle = HandleOf(fd_);
  DWORD mode = 0;
  if (handle == nullptr || !GetConsoleMode(handle, &mode)) return;
  saved_mode_ = mode;
  const unsigned long wanted = ConsoleOutputMode(mode);
  restore_ = wanted != mode && SetConsoleMode(handle, wanted);
}

ConsoleOutputSetup::~ConsoleOutputSetup() {
  if (!restore_) return;
  // A console that has gone away refuses the mode; nothing is left to restore then.
  if (const HANDLE handle = HandleOf(fd_); handle != nullptr) SetConsoleMode(handle, saved_mode_);
}

void ConsoleOutput::Print(std::string_view text) const {
  const HANDLE handle = HandleOf(fd_);
  if (handle == nullptr) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    const std::u16string wide = Utf8ToUtf16(text);
    std::u16string_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD size = static_cast<DWORD>(std::min<std::size_t>(rest.size(), INT_MAX));
      if (!WriteConsoleW(handle, rest.data(), size, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), INT_MAX));
    if (!WriteFile(handle, text.data(), size, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace client
