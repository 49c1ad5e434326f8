// Standard output on Windows: a console gets UTF-16, a file or a pipe the bytes as they are.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <climits>
#include <string>

#include "client/console_output.h"
#include "client/console_text.h"

namespace client {

void ConsoleOutput::Print(std::string_view text) const {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  if (handle == INVALID_HANDLE_VALUE) return;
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
