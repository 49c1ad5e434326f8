#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/system_message.h"

namespace server {
namespace {

constexpr int kBacklog = 128;

base::Error SystemFailure(const std::string& what, int error_number) {
  return base::Error::Failure(what + ": " + base::SystemMessage(error_number));
}

void SetPort(sockaddr_storage& address, std::uint16_t port) {
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
  }
}

}  // namespace

std::string AddressText(const void* address, unsigned length) {
  char host[INET6_ADDRSTRLEN + 16] = {};
  const auto* generic = static_cast<const sockaddr*>(address);
  if (generic->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (generic->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "(unknown address)";
}

base::Result<std::unique_ptr<Listener>> Listener::Open(const std::string& host,
                                                       std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    return base::Error::Failure("lookup " + host + ": " + ::gai_strerror(status));
  }
  std::unique_ptr<Listener> listener(new Listener());
  listener->port_ = port;
  base::Error first_error;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage address{};
    std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
    SetPort(address, listener->port_);
    const std::string text = AddressText(&address, ai->ai_addrlen);
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      if (first_error.ok()) first_error = SystemFailure("socket " + text, errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), ai->ai_addrlen) != 0 ||
        ::listen(fd, kBacklog) != 0) {
      if (first_error.ok()) first_error = SystemFailure("listen " + text, errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    if (listener->port_ == 0) {
      // The first address picks a free port; the others take the same one.
      listener->port_ =
          ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    }
    listener->fds_.push_back(fd);
    listener->addresses_.push_back(AddressText(&bound, bound_length));
  }
  ::freeaddrinfo(found);
  if (listener->fds_.empty()) {
    if (first_error.ok()) first_error = base::Error::Failure("no address to listen on: " + host);
    return first_error;
  }
  return listener;
}

Listener::~Listener() {
  Close();
}

void Listener::Close() {
  for (int fd : fds_)
    ::close(fd);
  fds_.clear();
}

base::Result<std::optional<AcceptedSocket>> Listener::Accept(const StopSignal& stop) {
  std::vector<pollfd> fds;
  for (int fd : fds_)
    fds.push_back({fd, POLLIN, 0});
  fds.push_back({stop.fd(), POLLIN, 0});
  for (;;) {
    if (stop.raised() || fds_.empty()) return std::optional<AcceptedSocket>();
    for (auto& p : fds)
      p.revents = 0;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return SystemFailure("poll", errno);
    }
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (fds[i].revents == 0) continue;
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(fds_[i], reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return SystemFailure("accept", errno);
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return std::optional<AcceptedSocket>(AcceptedSocket{fd, AddressText(&peer, length)});
    }
  }
}

}  // namespace server
