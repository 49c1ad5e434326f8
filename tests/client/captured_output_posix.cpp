/*
 * Collects printed text in a pipe and drains it without waiting.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/client/captured_output.h"

namespace client {

CapturedOutput::CapturedOutput() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // With the write end still open, a blocking read in Take() would hang once the pipe is empty.
  fcntl(read_fd_, F_SETFL, O_NONBLOCK);
}

CapturedOutput::~CapturedOutput() {
  close(read_fd_);
  close(write_fd_);
}

std::string CapturedOutput::Take() {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(read_fd_, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace client
