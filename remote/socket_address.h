// Socket addresses as text: "127.0.0.1:8080", "[::1]:8080", "[fe80::1%eth0]:8080".
#ifndef TALKERY_REMOTE_SOCKET_ADDRESS_H_
#define TALKERY_REMOTE_SOCKET_ADDRESS_H_

#include <optional>
#include <string>

#include "remote/native_socket.h"

namespace remote {

// An IPv4 or IPv6 endpoint, kept in the form the socket calls take.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }

  // IPv4 127.x.x.x or IPv6 ::1 (also in its IPv4-mapped form ::ffff:127.x.x.x).
  bool IsLoopback() const;
  // The IP address and port joined by ":", an IPv6 address in square brackets.
  std::string ToText() const;
  // Same family, IP address and port.
  bool SameEndpoint(const SocketAddress& other) const;

  // Copies an IPv4 or IPv6 address; empty for any other family or a short length.
  static std::optional<SocketAddress> From(const sockaddr* address, socklen_t length);
};

// The local or remote end of `socket`; empty when it cannot be read back.
std::optional<SocketAddress> LocalAddressOf(NativeSocket socket);
std::optional<SocketAddress> RemoteAddressOf(NativeSocket socket);

}  // namespace remote

#endif  // TALKERY_REMOTE_SOCKET_ADDRESS_H_
