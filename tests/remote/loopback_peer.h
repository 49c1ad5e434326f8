// A listening socket on a loopback address with an ephemeral port, and the peer's side of the
// connections made to it, for tests that need a real TCP peer.
#ifndef TALKERY_TESTS_REMOTE_LOOPBACK_PEER_H_
#define TALKERY_TESTS_REMOTE_LOOPBACK_PEER_H_

#ifndef _WIN32
#include <errno.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "remote/native_socket.h"
#include "remote/socket_address.h"
#include "wire/byte_io.h"

namespace remote::testing {

// The few socket calls the peer makes whose form differs between platforms.
namespace peer_platform {
#ifdef _WIN32
using PollEntry = WSAPOLLFD;
inline constexpr int kNoSignal = 0;
inline constexpr int kCloseOnExec = 0;
inline constexpr int kConnectionReset = WSAECONNRESET;
// Under Wine, a reset that arrives before any byte is at times read as an orderly end instead.
inline constexpr bool kBareResetMayReadAsEnd = true;
inline int Poll(PollEntry* entries, unsigned count, int timeout_ms) {
  return WSAPoll(entries, count, timeout_ms);
}
inline void CloseSocket(NativeSocket socket) {
  closesocket(socket);
}
inline NativeSocket Accept(NativeSocket socket) {
  return ::accept(socket, nullptr, nullptr);
}
inline bool StartSockets() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
#else
using PollEntry = pollfd;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kCloseOnExec = SOCK_CLOEXEC;
inline constexpr int kConnectionReset = ECONNRESET;
inline constexpr bool kBareResetMayReadAsEnd = false;
inline int Poll(PollEntry* entries, unsigned count, int timeout_ms) {
  return ::poll(entries, count, timeout_ms);
}
inline void CloseSocket(NativeSocket socket) {
  ::close(socket);
}
inline NativeSocket Accept(NativeSocket socket) {
  return ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
}
inline bool StartSockets() {
  return true;
}
#endif
}  // namespace peer_platform

// One socket, closed when the object goes.
class Socket {
 public:
  explicit Socket(NativeSocket fd = kNoSocket) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, kNoSocket)) {}
  Socket& operator=(Socket&& other) noexcept {
    Reset();
    fd_ = std::exchange(other.fd_, kNoSocket);
    return *this;
  }
  ~Socket() { Reset(); }
  void Reset() {
    if (fd_ != kNoSocket) peer_platform::CloseSocket(std::exchange(fd_, kNoSocket));
  }
  NativeSocket fd() const { return fd_; }
  bool valid() const { return fd_ != kNoSocket; }

  // Sends all of `bytes`.
  bool SendAll(const std::vector<std::uint8_t>& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(fd_, reinterpret_cast<const char*>(bytes.data()) + sent,
                            static_cast<int>(bytes.size() - sent), peer_platform::kNoSignal);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads exactly `count` bytes, or fewer if the stream ends or `timeout_ms` passes quietly.
  std::vector<std::uint8_t> Receive(std::size_t count, int timeout_ms = 5000) const {
    std::vector<std::uint8_t> bytes(count);
    std::size_t got = 0;
    while (got < count) {
      peer_platform::PollEntry p{fd_, POLLIN, 0};
      if (peer_platform::Poll(&p, 1, timeout_ms) <= 0) break;
      const auto n = ::recv(fd_, reinterpret_cast<char*>(bytes.data()) + got,
                            static_cast<int>(count - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }
  // Reads and drops what arrives until the connection has been quiet for `quiet_ms`.
  void Drain(int quiet_ms = 50) const {
    char buffer[4096];
    while (!Quiet(quiet_ms) && ::recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
  }
  // Whether any byte arrives within `timeout_ms`.
  bool Quiet(int timeout_ms) const {
    peer_platform::PollEntry p{fd_, POLLIN, 0};
    return peer_platform::Poll(&p, 1, timeout_ms) == 0;
  }
  // Closes with a reset instead of an orderly end.
  void Abort() {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    Reset();
  }

 private:
  NativeSocket fd_;
};

// The peer's socket as the destination of a wire::StreamEncoder.
class SocketSink final : public wire::ByteSink {
 public:
  explicit SocketSink(const Socket& socket) : socket_(socket) {}
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    if (!socket_.SendAll({bytes.begin(), bytes.end()})) {
      return {0, base::Error::Failure("peer: send failed")};
    }
    return {bytes.size(), {}};
  }

 private:
  const Socket& socket_;
};

// The peer's socket as the source of a wire::StreamDecoder.
class SocketReader final : public wire::ByteSource {
 public:
  explicit SocketReader(const Socket& socket) : socket_(socket) {}
  wire::IoResult Read(std::span<std::uint8_t> bytes) override {
    const auto n = ::recv(socket_.fd(), reinterpret_cast<char*>(bytes.data()),
                          static_cast<int>(bytes.size()), 0);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, base::EndOfStream()};
    return {0, base::Error::Failure("peer: recv failed")};
  }

 private:
  const Socket& socket_;
};

// A socket bound to a loopback address and a port (ephemeral unless given); listening unless told
// not to (a bound port without a listener refuses connections).
class LoopbackPort {
 public:
  explicit LoopbackPort(int family = AF_INET, bool listening = true, int backlog = 16,
                        std::uint16_t port = 0) {
    if (!peer_platform::StartSockets()) return;
    Socket s(::socket(family, SOCK_STREAM | peer_platform::kCloseOnExec, 0));
    if (!s.valid()) return;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4.sin_port = htons(port);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      v6.sin6_port = htons(port);
      length = sizeof v6;
    }
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return;
    if (listening && ::listen(s.fd(), backlog) != 0) return;
    auto bound = LocalAddressOf(s.fd());
    if (!bound) return;
    address_ = *bound;
    socket_ = std::move(s);
  }

  bool ok() const { return socket_.valid(); }
  const SocketAddress& address() const { return address_; }
  std::string text() const { return address_.ToText(); }
  int port() const { return std::stoi(text().substr(text().rfind(':') + 1)); }

  // Accepts the next connection, waiting at most `timeout_ms`.
  Socket Accept(int timeout_ms = 5000) const {
    peer_platform::PollEntry p{socket_.fd(), POLLIN, 0};
    if (peer_platform::Poll(&p, 1, timeout_ms) <= 0) return Socket();
    return Socket(peer_platform::Accept(socket_.fd()));
  }

 private:
  Socket socket_;
  SocketAddress address_;
};

}  // namespace remote::testing

#endif  // TALKERY_TESTS_REMOTE_LOOPBACK_PEER_H_
