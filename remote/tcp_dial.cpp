#include "remote/tcp_dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/system_message.h"
#include "remote/tcp_resolve.h"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

// A connection attempt that turns out to be connected to itself is made again this many times.
constexpr int kSelfConnectRetries = 2;
constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;

void SetIntOption(int fd, int level, int option, int value, bool* ok) {
  if (*ok) *ok = setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// No-delay first, then keep-alive in its fixed order; the first keep-alive setting that fails ends
// the sequence. Failures are not reported: the connection is used all the same.
void ConfigureConnected(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = true;
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, &ok);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds, &ok);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds, &ok);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes, &ok);
}

// Tries one list of addresses in order, one connect at a time, without blocking: the owner polls
// socket() while the list is waiting and calls OnReady when it becomes writable.
class ListAttempt {
 public:
  ListAttempt(std::string_view network, const std::vector<SocketAddress>& addresses)
      : network_(network), addresses_(addresses) {}
  ~ListAttempt() { Abandon(); }
  ListAttempt(const ListAttempt&) = delete;
  ListAttempt& operator=(const ListAttempt&) = delete;

  void Start() {
    started_ = true;
    TryNext();
  }
  bool started() const { return started_; }
  bool waiting() const { return fd_ >= 0 && !connected_; }
  bool connected() const { return connected_; }
  bool failed() const { return started_ && fd_ < 0 && next_ >= addresses_.size(); }
  int socket() const { return fd_; }
  const base::Error& error() const { return first_error_; }

  // The connect in progress has finished one way or the other.
  void OnReady() {
    int error_number = 0;
    socklen_t length = sizeof error_number;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error_number, &length) != 0) error_number = errno;
    if (error_number == 0) {
      Connected();
    } else {
      Fail("connect", error_number);
      MoveOn();
    }
  }

  // The connected socket, handed over with its addresses' texts.
  std::unique_ptr<TcpConnection> TakeConnection() {
    const int fd = std::exchange(fd_, -1);
    connected_ = false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ConfigureConnected(fd);
    const auto local = LocalAddressOf(fd);
    const auto remote = RemoteAddressOf(fd);
    return std::make_unique<TcpConnection>(fd, local ? local->ToText() : "<nil>",
                                           remote ? remote->ToText() : "<nil>");
  }

  // Gives up: a socket still connecting, or already connected, is closed.
  void Abandon() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    connected_ = false;
  }

 private:
  // Starts connects down the list until one is in progress or made, or the list is exhausted.
  void TryNext() {
    while (next_ < addresses_.size()) {
      if (BeginConnect(addresses_[next_])) return;
      ++next_;
      retries_ = 0;
    }
  }

  // The current address has failed: go on with the next one.
  void MoveOn() {
    ++next_;
    retries_ = 0;
    TryNext();
  }

  // Returns false when the connect to `address` failed at once.
  bool BeginConnect(const SocketAddress& address) {
    fd_ = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd_ < 0) {
      Fail("socket", errno);
      return false;
    }
    if (address.IsLoopback()) {
      // No SYN retransmission for this machine's own addresses: a closed port fails at once.
      // Linux accepts no fewer than one; a failure here changes nothing else.
      const int syn_count = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_SYNCNT, &syn_count, sizeof syn_count);
    }
    if (::connect(fd_, address.get(), address.length) == 0) {
      Connected();
      return true;
    }
    if (errno == EINPROGRESS || errno == EINTR) return true;
    Fail("connect", errno);
    return false;
  }

  // The connect succeeded. A socket connected to itself, or whose ends cannot be read back, is
  // replaced by a new attempt at the same address, at most kSelfConnectRetries times.
  void Connected() {
    connected_ = true;
    const auto local = LocalAddressOf(fd_);
    const auto remote = RemoteAddressOf(fd_);
    const bool suspicious = !local || !remote || local->SameEndpoint(*remote);
    if (!suspicious || retries_ >= kSelfConnectRetries) return;
    ++retries_;
    Abandon();
    if (!BeginConnect(addresses_[next_])) MoveOn();
  }

  // Records the failure of the current address (the list keeps the first one) and drops its socket.
  void Fail(std::string_view call, int error_number) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!first_error_.ok()) return;
    std::string text = "dial ";
    text.append(network_)
        .append(" ")
        .append(addresses_[next_].ToText())
        .append(": ")
        .append(call)
        .append(": ")
        .append(base::SystemMessage(error_number));
    first_error_ = base::Error::Failure(std::move(text));
  }

  const std::string_view network_;
  const std::vector<SocketAddress>& addresses_;
  std::size_t next_ = 0;  // the address being tried
  int retries_ = 0;       // self-connect retries made for it
  int fd_ = -1;
  bool started_ = false;
  bool connected_ = false;
  base::Error first_error_;
};

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so the wait never ends before the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

base::Result<std::unique_ptr<TcpConnection>> DialAddresses(
    std::string_view network, const std::vector<SocketAddress>& primaries,
    const std::vector<SocketAddress>& fallbacks, std::chrono::milliseconds fallback_delay) {
  if (primaries.empty()) {
    std::string text = "dial ";
    text.append(network).append(": no address to connect to");
    return base::Error::Failure(std::move(text));
  }
  ListAttempt primary(network, primaries);
  ListAttempt fallback(network, fallbacks);
  const bool racing = !fallbacks.empty();
  const Clock::time_point fallback_start = Clock::now() + fallback_delay;
  primary.Start();
  for (;;) {
    if (primary.connected()) return primary.TakeConnection();
    if (fallback.connected()) return fallback.TakeConnection();
    if (primary.failed() && (!racing || fallback.failed())) return primary.error();
    if (racing && !fallback.started() &&
        (primary.failed() || MillisecondsUntil(fallback_start) == 0)) {
      fallback.Start();
      continue;
    }

    pollfd watched[2];
    ListAttempt* owners[2];
    nfds_t count = 0;
    for (ListAttempt* attempt : {&primary, &fallback}) {
      if (!attempt->waiting()) continue;
      watched[count] = pollfd{attempt->socket(), POLLOUT, 0};
      owners[count++] = attempt;
    }
    const int timeout = racing && !fallback.started() ? MillisecondsUntil(fallback_start) : -1;
    const int ready = ::poll(watched, count, timeout);
    if (ready <= 0) continue;  // the fallbacks' start, or an interrupted wait
    for (nfds_t i = 0; i < count; ++i) {
      if (watched[i].revents != 0) owners[i]->OnReady();
    }
  }
}

base::Result<std::unique_ptr<TcpConnection>> DialTcp(std::string_view network,
                                                     std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    std::string text = "dial ";
    text.append(network).append(": unknown network ").append(network);
    return base::Error::Failure(std::move(text));
  }
  auto resolved = ResolveTcp(network, address);
  if (!resolved.ok()) return resolved.error();
  std::vector<SocketAddress> primaries;
  std::vector<SocketAddress> fallbacks;
  const int primary_family = resolved->front().family();
  for (const SocketAddress& candidate : resolved.value()) {
    (candidate.family() == primary_family ? primaries : fallbacks).push_back(candidate);
  }
  return DialAddresses(network, primaries, fallbacks);
}

}  // namespace remote
