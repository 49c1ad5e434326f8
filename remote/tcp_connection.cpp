#include "remote/tcp_connection.h"

#include <utility>

#include "remote/socket_ops.h"

namespace remote {
namespace {

constexpr std::string_view kClosedCause = "use of closed network connection";
constexpr std::string_view kShutdownCall = "shutdown";

}  // namespace

namespace socket_ops {

long long ConnectedCalls::SendSome(NativeSocket socket, std::span<const std::uint8_t> bytes) const {
  return socket_ops::SendSome(socket, bytes);
}
long long ConnectedCalls::ReceiveSome(NativeSocket socket, std::span<std::uint8_t> bytes) const {
  return socket_ops::ReceiveSome(socket, bytes);
}
int ConnectedCalls::ShutdownBoth(NativeSocket socket) const {
  return socket_ops::ShutdownBoth(socket);
}
bool ConnectedCalls::Close(NativeSocket socket) const {
  return socket_ops::Close(socket);
}
int ConnectedCalls::LastError() const {
  return socket_ops::LastError();
}

const ConnectedCalls& PlatformCalls() {
  static const ConnectedCalls calls;
  return calls;
}

}  // namespace socket_ops

TcpConnection::TcpConnection(NativeSocket socket, std::string local_address,
                             std::string remote_address)
    : TcpConnection(socket, std::move(local_address), std::move(remote_address),
                    socket_ops::PlatformCalls()) {}

TcpConnection::TcpConnection(NativeSocket socket, std::string local_address,
                             std::string remote_address, const socket_ops::ConnectedCalls& calls)
    : local_address_(std::move(local_address)),
      remote_address_(std::move(remote_address)),
      socket_(socket),
      calls_(calls) {}

TcpConnection::~TcpConnection() {
  if (socket_ != kNoSocket && !handed_back_.load(std::memory_order_acquire)) {
    calls_.Close(socket_);
  }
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
  return handed_back_.load(std::memory_order_acquire) ? kNoSocket : socket_;
}

NativeSocket TcpConnection::Acquire() {
  if ((state_.fetch_add(kUse, std::memory_order_acquire) & kClosed) == 0) return socket_;
  Release();
  return kNoSocket;
}

bool TcpConnection::Release(base::Error* close_error) {
  const std::uint32_t after = state_.fetch_sub(kUse, std::memory_order_acq_rel) - kUse;
  if (after != kClosed) return (after & kClosed) != 0;
  // Closed, and this was the last use: hand the socket back, once.
  if (handed_back_.exchange(true, std::memory_order_acq_rel)) return true;
  if (!calls_.Close(socket_) && close_error != nullptr && close_error->ok()) {
    std::string cause(socket_ops::kCloseCall);
    cause += ": " + socket_ops::Message(calls_.LastError());
    *close_error = Failure("close", cause);
  }
  return true;
}

wire::IoResult TcpConnection::Write(std::span<const std::uint8_t> bytes) {
  const NativeSocket socket = Acquire();
  if (socket == kNoSocket) return {0, Failure("write", kClosedCause)};
  std::size_t written = 0;
  int error_number = 0;
  while (written < bytes.size()) {
    const long long n = calls_.SendSome(socket, bytes.subspan(written));
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    error_number = calls_.LastError();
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
    n = calls_.ReceiveSome(socket, bytes);
    if (n >= 0) break;
    error_number = calls_.LastError();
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
  // Close holds a use of its own while it shuts the socket down, so that the socket cannot be
  // handed back (and its number reused) under the shutdown.
  state_.fetch_add(kUse, std::memory_order_acquire);
  const std::uint32_t before = state_.fetch_or(kClosed, std::memory_order_acq_rel);
  if ((before & kClosed) != 0) {
    Release();
    return Failure("close", kClosedCause);
  }
  // Wakes a Read or Write blocked in another thread; the last use to end hands the socket back.
  // A connection the peer has reset cannot be shut down, and needs no waking: its reads and
  // writes fail by themselves.
  base::Error error;
  if (const int failure = calls_.ShutdownBoth(socket_);
      failure != 0 && !socket_ops::NotConnected(failure)) {
    std::string cause(kShutdownCall);
    cause += ": " + socket_ops::Message(failure);
    error = Failure("close", cause);
  }
  Release(&error);
  return error;
}

}  // namespace remote
