#include "remote/tcp_connection.h"

#include <utility>

#include "remote/socket_ops.h"

namespace remote {
namespace {

constexpr std::string_view kClosedCause = "use of closed network connection";

}  // namespace

TcpConnection::TcpConnection(NativeSocket socket, std::string local_address,
                             std::string remote_address)
    : local_address_(std::move(local_address)),
      remote_address_(std::move(remote_address)),
      socket_(socket) {}

TcpConnection::~TcpConnection() {
  if (socket_ != kNoSocket) socket_ops::Close(socket_);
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

NativeSocket TcpConnection::native_socket() {
  std::lock_guard lock(mutex_);
  return socket_;
}

NativeSocket TcpConnection::Acquire() {
  std::lock_guard lock(mutex_);
  if (closed_) return kNoSocket;
  ++users_;
  return socket_;
}

bool TcpConnection::Release() {
  std::lock_guard lock(mutex_);
  --users_;
  if (closed_ && users_ == 0 && socket_ != kNoSocket) {
    socket_ops::Close(socket_);
    socket_ = kNoSocket;
  }
  return closed_;
}

wire::IoResult TcpConnection::Write(std::span<const std::uint8_t> bytes) {
  const NativeSocket socket = Acquire();
  if (socket == kNoSocket) return {0, Failure("write", kClosedCause)};
  std::size_t written = 0;
  int error_number = 0;
  while (written < bytes.size()) {
    const long long n = socket_ops::SendSome(socket, bytes.subspan(written));
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    error_number = socket_ops::LastError();
    if (!socket_ops::Interrupted(error_number)) break;
  }
  const bool closed = Release();
  if (written == bytes.size()) return {written, {}};
  if (closed) return {written, Failure("write", kClosedCause)};
  std::string cause(socket_ops::kWriteCall);
  cause += ": " + socket_ops::Message(error_number);
  return {written, Failure("write", cause)};
}

wire::IoResult TcpConnection::Read(std::span<std::uint8_t> bytes) {
  const NativeSocket socket = Acquire();
  if (socket == kNoSocket) return {0, Failure("read", kClosedCause)};
  if (bytes.empty()) {
    Release();
    return {0, {}};
  }
  long long n = 0;
  int error_number = 0;
  for (;;) {
    n = socket_ops::ReceiveSome(socket, bytes);
    if (n >= 0) break;
    error_number = socket_ops::LastError();
    if (!socket_ops::Interrupted(error_number)) break;
  }
  const bool closed = Release();
  if (n > 0) return {static_cast<std::size_t>(n), {}};
  // A shut-down socket reads as a clean end; after Close that end is the closing, not the peer's.
  if (closed) return {0, Failure("read", kClosedCause)};
  if (n == 0) return {0, base::EndOfStream()};
  std::string cause(socket_ops::kReadCall);
  cause += ": " + socket_ops::Message(error_number);
  return {0, Failure("read", cause)};
}

base::Error TcpConnection::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return Failure("close", kClosedCause);
  closed_ = true;
  // Wakes a Read or Write blocked in another thread.
  socket_ops::ShutdownBoth(socket_);
  if (users_ > 0) return {};  // the last Read or Write hands the socket back
  const bool ok = socket_ops::Close(socket_);
  const int error_number = ok ? 0 : socket_ops::LastError();
  socket_ = kNoSocket;
  if (!ok) {
    std::string cause(socket_ops::kCloseCall);
    cause += ": " + socket_ops::Message(error_number);
    return Failure("close", cause);
  }
  return {};
}

}  // namespace remote
