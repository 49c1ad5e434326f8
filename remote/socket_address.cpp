/*
 * Classifies, prints, compares and copies IPv4 and IPv6 socket addresses. The family decides which
 * layout V4 or V6 may view the storage as, so it is tested before the matching fields are read.
 */
#include "remote/socket_address.h"

#include <cstring>

#include "remote/socket_ops.h"

namespace remote {
namespace {

const sockaddr_in& V4(const SocketAddress& a) {
  return *reinterpret_cast<const sockaddr_in*>(&a.storage);
}
const sockaddr_in6& V6(const SocketAddress& a) {
  return *reinterpret_cast<const sockaddr_in6*>(&a.storage);
}

}  // namespace

bool SocketAddress::IsLoopback() const {
  if (family() == AF_INET) return (ntohl(V4(*this).sin_addr.s_addr) >> 24) == 127;
  if (family() != AF_INET6) return false;
  const in6_addr& ip = V6(*this).sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&ip)) return true;
  return IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127;
}

std::string SocketAddress::ToText() const {
  char ip[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &V4(*this).sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(V4(*this).sin_port));
  }
  if (family() != AF_INET6) return "<nil>";
  const sockaddr_in6& v6 = V6(*this);
  inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
  std::string text = "[";
  text += ip;
  if (v6.sin6_scope_id != 0) {
    text += '%';
    text += socket_ops::InterfaceName(v6.sin6_scope_id);
  }
  // The brackets keep the address's own colons apart from the port, as in "[::1]:80".
  return text + "]:" + std::to_string(ntohs(v6.sin6_port));
}

bool SocketAddress::SameEndpoint(const SocketAddress& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    return V4(*this).sin_port == V4(other).sin_port &&
           V4(*this).sin_addr.s_addr == V4(other).sin_addr.s_addr;
  }
  // Scope ids take no part in the comparison.
  return V6(*this).sin6_port == V6(other).sin6_port &&
         std::memcmp(&V6(*this).sin6_addr, &V6(other).sin6_addr, sizeof(in6_addr)) == 0;
}

std::optional<SocketAddress> SocketAddress::From(const sockaddr* address, socklen_t length) {
  socklen_t needed = 0;
  if (address->sa_family == AF_INET) needed = sizeof(sockaddr_in);
  if (address->sa_family == AF_INET6) needed = sizeof(sockaddr_in6);
  // Any other family leaves needed at 0 and is refused, as is a length too short for its family; a
  // longer one is accepted, but only needed bytes are copied.
  if (needed == 0 || length < needed) return std::nullopt;
  SocketAddress result;
  std::memcpy(&result.storage, address, needed);
  result.length = needed;
  return result;
}

std::optional<SocketAddress> LocalAddressOf(NativeSocket socket) {
  return socket_ops::LocalAddress(socket);
}
std::optional<SocketAddress> RemoteAddressOf(NativeSocket socket) {
  return socket_ops::RemoteAddress(socket);
}

}  // namespace remote
