#include "server/peer_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/system_message.h"

namespace server {
namespace {

base::Error SystemFailure(const char* call, int error_number) {
  return base::Error::Failure(std::string(call) + ": " + base::SystemMessage(error_number));
}

}  // namespace

PeerSocket::PeerSocket(int fd, std::string peer, const StopSignal& stop,
                       std::chrono::milliseconds stop_grace)
    : fd_(fd), peer_(std::move(peer)), stop_(stop), stop_grace_(stop_grace) {}

PeerSocket::~PeerSocket() {
  ::close(fd_);
}

base::Error PeerSocket::Wait(short events, bool reading) {
  for (;;) {
    if (!stop_seen_ && stop_.raised()) stop_seen_ = Clock::now();
    Clock::time_point until = deadline_;
    if (stop_seen_) {
      // Stopping: a read takes only what is there already, a write gets the grace period.
      until = reading ? Clock::time_point::min() : std::min(until, *stop_seen_ + stop_grace_);
    }
    const auto now = Clock::now();
    int timeout_ms = 0;
    if (until > now) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      timeout_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd fds[2] = {{fd_, events, 0}, {stop_.fd(), POLLIN, 0}};
    const nfds_t count = stop_seen_ ? 1 : 2;  // the stop pipe stays readable once raised
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return SystemFailure("poll", errno);
    }
    if (fds[0].revents != 0) return {};  // ready, or an error the next call reports
    if (ready > 0) continue;             // the stop signal: recompute the limit
    if (Clock::now() < until) continue;  // the wait was cut to a minute
    if (stop_seen_) return base::Error::Failure("server is stopping");
    return base::Error::Failure("timed out");
  }
}

wire::IoResult PeerSocket::Read(std::span<std::uint8_t> bytes) {
  for (;;) {
    // A client that keeps sending while the server stops is cut off after the grace period.
    if (!stop_seen_ && stop_.raised()) stop_seen_ = Clock::now();
    if (stop_seen_ && Clock::now() >= *stop_seen_ + stop_grace_) {
      return {0, base::Error::Failure("server is stopping")};
    }
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, base::EndOfStream()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, SystemFailure("read", errno)};
    if (base::Error e = Wait(POLLIN, true); !e.ok()) return {0, e};
  }
}

wire::IoResult PeerSocket::Write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {done, SystemFailure("write", errno)};
    if (base::Error e = Wait(POLLOUT, false); !e.ok()) return {done, e};
  }
  return {done, {}};
}

}  // namespace server
