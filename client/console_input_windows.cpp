// Standard input on Windows: a console is read as UTF-16 and converted; a file or a pipe is read
// as bytes.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <climits>
#include <string>

#include "base/system_message.h"
#include "client/console_text.h"
#include "client/line_reader.h"

namespace client {
namespace {

base::Error ReadFailure(DWORD code) {
  return base::Error::Failure("input: " + base::WindowsMessage(code));
}

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

class ConsoleReader final : public Utf16InputSource {
 public:
  explicit ConsoleReader(HANDLE console) : console_(console) {}

 protected:
  base::Result<std::size_t> ReadUnits(std::span<char16_t> units) override {
    DWORD read = 0;
    const DWORD room = static_cast<DWORD>(std::min<std::size_t>(units.size(), 0x10000));
    if (!ReadConsoleW(console_, units.data(), room, &read, nullptr)) {
      return ReadFailure(GetLastError());
    }
    return static_cast<std::size_t>(read);
  }

 private:
  HANDLE console_;
};

}  // namespace

FdInputSource::FdInputSource(int fd) : fd_(fd) {
  const HANDLE handle = HandleOf(fd);
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    console_ = std::make_unique<ConsoleReader>(handle);
  }
}

base::Result<std::size_t> FdInputSource::Read(std::span<char> buffer) {
  if (console_) return console_->Read(buffer);
  const HANDLE handle = HandleOf(fd_);
  if (handle == INVALID_HANDLE_VALUE) return ReadFailure(ERROR_INVALID_HANDLE);
  DWORD read = 0;
  const DWORD room = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), INT_MAX));
  if (!ReadFile(handle, buffer.data(), room, &read, nullptr)) {
    const DWORD code = GetLastError();
    // A pipe whose writer has gone is the end of the input, not a failure.
    if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return ReadFailure(code);
  }
  return static_cast<std::size_t>(read);
}

}  // namespace client
