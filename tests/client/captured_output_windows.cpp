/*
 * Collects printed text in a pipe, checking what is waiting before each read so that taking does
 * not block.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include "tests/client/captured_output.h"

namespace client {

CapturedOutput::CapturedOutput() {
  int fds[2];
  // Binary mode keeps line feeds from turning into CR LF.
  EXPECT_EQ(_pipe(fds, 1 << 20, _O_BINARY | _O_NOINHERIT), 0);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

CapturedOutput::~CapturedOutput() {
  _close(read_fd_);
  _close(write_fd_);
}

std::string CapturedOutput::Take() {
  std::string text;
  const HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(read_fd_));
  for (;;) {
    DWORD available = 0;
    // On an empty pipe _read would wait, as the write end is still open.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
    std::string chunk(available, '\0');
    const int n = _read(read_fd_, chunk.data(), available);
    if (n <= 0) break;
    text.append(chunk, 0, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace client
