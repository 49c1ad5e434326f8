// Standard input on POSIX systems: the bytes as they are.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/system_message.h"
#include "client/console_reader.h"
#include "client/line_reader.h"

namespace client {

FdInputSource::FdInputSource(int fd) : fd_(fd) {}

FdInputSource::~FdInputSource() = default;

base::Result<std::size_t> FdInputSource::Read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    // Zero is a success too: it means end of input, and only -1 goes on to the errno checks.
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal caught before any byte arrived is no input failure, so the read is made again.
    if (errno == EINTR) continue;
    return base::Error::Failure(std::string("input: ") + base::SystemMessage(errno));
  }
}

void EndConsoleInput() {}

}  // namespace client
