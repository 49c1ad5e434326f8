#include "remote/tcp_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/system_message.h"

namespace remote {
namespace {

constexpr std::string_view kClosedCause = "use of closed network connection";

}  // namespace

TcpConnection::TcpConnection(int fd, std::string local_address, std::string remote_address)
    : local_address_(std::move(local_address)),
      remote_address_(std::move(remote_address)),
      fd_(fd) {}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error TcpConnection::Failure(std::string_view operation, std::string_view cause) const {
  std::string text;
  text.append(operation)
      .append(" tcp ")
      .append(local_address_)
      .append("->")
      .append(remote_address_)
      .append(": ")
      .append(cause);
  return base::Error::Failure(std::move(text));
}

int TcpConnection::native_socket() {
  std::lock_guard lock(mutex_);
  return fd_;
}

int TcpConnection::Acquire() {
  std::lock_guard lock(mutex_);
  if (closed_) return -1;
  ++users_;
  return fd_;
}

bool TcpConnection::Release() {
  std::lock_guard lock(mutex_);
  --users_;
  if (closed_ && users_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return closed_;
}

wire::IoResult TcpConnection::Write(std::span<const std::uint8_t> bytes) {
  const int fd = Acquire();
  if (fd < 0) return {0, Failure("write", kClosedCause)};
  std::size_t written = 0;
  int error_number = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      error_number = errno;
      break;
    }
  }
  const bool closed = Release();
  if (written == bytes.size()) return {written, {}};
  if (closed) return {written, Failure("write", kClosedCause)};
  return {written, Failure("write", "write: " + base::SystemMessage(error_number))};
}

wire::IoResult TcpConnection::Read(std::span<std::uint8_t> bytes) {
  const int fd = Acquire();
  if (fd < 0) return {0, Failure("read", kClosedCause)};
  if (bytes.empty()) {
    Release();
    return {0, {}};
  }
  ssize_t n = 0;
  do {
    n = ::recv(fd, bytes.data(), bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
  const int error_number = n < 0 ? errno : 0;
  const bool closed = Release();
  if (n > 0) return {static_cast<std::size_t>(n), {}};
  // A shut-down socket reads as a clean end; after Close that end is the closing, not the peer's.
  if (closed) return {0, Failure("read", kClosedCause)};
  if (n == 0) return {0, base::EndOfStream()};
  return {0, Failure("read", "read: " + base::SystemMessage(error_number))};
}

base::Error TcpConnection::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return Failure("close", kClosedCause);
  closed_ = true;
  // shutdown wakes a Read or Write blocked in another thread; close() alone does not.
  ::shutdown(fd_, SHUT_RDWR);
  if (users_ > 0) return {};  // the last Read or Write hands the socket back
  const int result = ::close(fd_);
  fd_ = -1;
  if (result != 0 && errno != EINTR)
    return Failure("close", "close: " + base::SystemMessage(errno));
  return {};
}

}  // namespace remote
