// Standard output on POSIX systems: the bytes as they are.
#include "client/console_output.h"

#include <unistd.h>

#include <cerrno>

namespace client {

void ConsoleOutput::Print(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

ConsoleOutputSetup::ConsoleOutputSetup(int fd) : fd_(fd) {}

ConsoleOutputSetup::~ConsoleOutputSetup() = default;

}  // namespace client
