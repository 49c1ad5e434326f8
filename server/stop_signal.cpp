#include "server/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/system_message.h"

namespace server {

base::Result<std::unique_ptr<StopSignal>> StopSignal::Create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Error::Failure(std::string("pipe: ") + base::SystemMessage(errno));
  }
  return std::unique_ptr<StopSignal>(new StopSignal(fds[0], fds[1]));
}

StopSignal::~StopSignal() {
  ::close(read_fd_);
  ::close(write_fd_);
}

void StopSignal::Raise() {
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  const char byte = 1;
  // The pipe is empty until now, so the one byte always fits; it is never read.
  [[maybe_unused]] const ssize_t written = ::write(write_fd_, &byte, 1);
}

}  // namespace server
