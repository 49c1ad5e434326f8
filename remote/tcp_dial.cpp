#include "remote/tcp_dial.h"

#include <string>
#include <utility>

#include "remote/socket_ops.h"
#include "remote/tcp_resolve.h"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

// A connection attempt that turns out to be connected to itself is made again this many times.
constexpr int kSelfConnectRetries = 2;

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
  bool waiting() const { return socket_ != kNoSocket && !connected_; }
  bool connected() const { return connected_; }
  bool failed() const { return started_ && socket_ == kNoSocket && next_ >= addresses_.size(); }
  NativeSocket socket() const { return socket_; }
  const base::Error& error() const { return first_error_; }

  // The connect in progress has finished one way or the other.
  void OnReady() {
    const int error_number = socket_ops::ConnectOutcome(socket_);
    if (error_number == 0) {
      Connected();
    } else {
      Fail(socket_ops::kConnectCall, error_number);
      MoveOn();
    }
  }

  // The connected socket, handed over with its addresses' texts.
  std::unique_ptr<TcpConnection> TakeConnection() {
    const NativeSocket socket = std::exchange(socket_, kNoSocket);
    connected_ = false;
    socket_ops::PrepareConnected(socket);
    const auto local = LocalAddressOf(socket);
    const auto remote = RemoteAddressOf(socket);
    return std::make_unique<TcpConnection>(socket, local ? local->ToText() : "<nil>",
                                           remote ? remote->ToText() : "<nil>");
  }

  // Gives up: a socket still connecting, or already connected, is closed.
  void Abandon() {
    if (socket_ != kNoSocket) socket_ops::Close(std::exchange(socket_, kNoSocket));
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
    socket_ = socket_ops::OpenNonBlocking(address.family());
    if (socket_ == kNoSocket) {
      Fail(socket_ops::kSocketCall, socket_ops::LastError());
      return false;
    }
    // No SYN retransmission for this machine's own addresses: a closed port fails at once.
    if (address.IsLoopback()) socket_ops::AvoidSynRetransmission(socket_);
    int error_number = 0;
    switch (socket_ops::StartConnect(socket_, address, &error_number)) {
      case socket_ops::ConnectStart::kConnected:
        Connected();
        return true;
      case socket_ops::ConnectStart::kInProgress:
        return true;
      case socket_ops::ConnectStart::kFailed:
        break;
    }
    Fail(socket_ops::kConnectCall, error_number);
    return false;
  }

  // The connect succeeded. A socket connected to itself, or whose ends cannot be read back, is
  // replaced by a new attempt at the same address, at most kSelfConnectRetries times.
  void Connected() {
    connected_ = true;
    const auto local = LocalAddressOf(socket_);
    const auto remote = RemoteAddressOf(socket_);
    const bool suspicious = !local || !remote || local->SameEndpoint(*remote);
    if (!suspicious || retries_ >= kSelfConnectRetries) return;
    ++retries_;
    Abandon();
    if (!BeginConnect(addresses_[next_])) MoveOn();
  }

  // Records the failure of the current address (the list keeps the first one) and drops its socket.
  void Fail(std::string_view call, int error_number) {
    if (socket_ != kNoSocket) socket_ops::Close(std::exchange(socket_, kNoSocket));
    if (!first_error_.ok()) return;
    std::string text = "dial ";
    text.append(network_)
        .append(" ")
        .append(addresses_[next_].ToText())
        .append(": ")
        .append(call)
        .append(": ")
        .append(socket_ops::Message(error_number));
    first_error_ = base::Error::Failure(std::move(text));
  }

  const std::string_view network_;
  const std::vector<SocketAddress>& addresses_;
  std::size_t next_ = 0;  // the address being tried
  int retries_ = 0;       // self-connect retries made for it
  NativeSocket socket_ = kNoSocket;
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

    NativeSocket watched[2];
    ListAttempt* owners[2];
    std::size_t count = 0;
    for (ListAttempt* attempt : {&primary, &fallback}) {
      if (!attempt->waiting()) continue;
      watched[count] = attempt->socket();
      owners[count++] = attempt;
    }
    const int timeout = racing && !fallback.started() ? MillisecondsUntil(fallback_start) : -1;
    bool ready[2] = {false, false};
    // Ends early at the fallbacks' start or on an interrupted wait, with nothing ready.
    socket_ops::WaitForConnects(std::span(watched, count), std::span(ready, count), timeout);
    for (std::size_t i = 0; i < count; ++i) {
      if (ready[i]) owners[i]->OnReady();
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
