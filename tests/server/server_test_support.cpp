/*
 * Drives a real server from test code in the same process: it captures the log, runs the server on
 * a thread of its own and talks to it through a blocking loopback client. The client serves as its
 * own byte stream: queued calls collect in a buffer that one flush writes out, and replies are
 * decoded straight from the socket. Waits for a log line, a server counter or a close poll under a
 * deadline, so an event that never comes gives an empty string or false instead of a hang.
 */
#include "server_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

namespace servertest {

// Copies under the lock, so a caller can walk the lines while more are being logged.
std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// All parts must occur in one line, in any order. Lines logged before the call count too, so
// waiting twice for the same text finds the same old line.
std::string LogCapture::WaitFor(std::vector<std::string> parts,
                                std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const std::string& line : Lines()) {
      const bool all = std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
        return line.find(part) != std::string::npos;
      });
      if (all) return line;
    }
    // Checked after the search, so even a zero timeout looks through the log once.
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::unique_ptr<RawClient> RawClient::Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  // After 10 s without progress a blocked recv or send fails, so a silent server fails the test
  // instead of hanging it.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return std::unique_ptr<RawClient>(new RawClient(fd));
}

// The decoder pulls its bytes through this object's own Read, so the client must stay at one
// address.
RawClient::RawClient(int fd) : fd_(fd), encoder_(pending_), decoder_(*this) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

wire::IoResult RawClient::Read(std::span<std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, base::EndOfStream()};
    if (errno == EINTR) continue;
    return {0, base::Error::Failure(std::string("recv: ") + std::strerror(errno))};
  }
}

wire::IoResult RawClient::Write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {done, base::Error::Failure(std::string("send: ") + std::strerror(errno))};
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

// If any queued call failed to encode, nothing is sent; the errors and the pending bytes are
// dropped either way.
bool RawClient::Flush() {
  const bool encoded =
      std::all_of(errors_.begin(), errors_.end(), [](const base::Error& e) { return e.ok(); });
  errors_.clear();
  const std::vector<std::uint8_t> bytes = pending_.Take();
  return encoded && Write(bytes).error.ok();
}

bool RawClient::Send(std::string_view bytes) {
  return Write(Bytes(bytes)).error.ok();
}

// Reads and discards whatever still arrives, so replies left unread do not hide the close.
bool RawClient::ClosedByPeer(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset
  }
}

void RawClient::Abort() {
  // Lingering for zero seconds makes close send a reset instead of an orderly end of stream.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may since have been reused.
  fd_ = -1;
}

std::unique_ptr<RunningServer> RunningServer::Start(server::ServerConfig config, LogCapture& log) {
  config.host = "127.0.0.1";
  // Port 0 lets the system pick a free port.
  config.port = 0;
  base::Result<std::unique_ptr<server::Server>> started =
      server::Server::Start(config, log.logger());
  if (!started.ok()) {
    log.logger().Log("test: server did not start: " + started.error().text());
    return nullptr;
  }
  auto running = std::unique_ptr<RunningServer>(new RunningServer());
  running->server_ = std::move(started).value();
  running->runner_ = std::thread([server = running->server_.get()] { server->Run(); });
  return running;
}

bool RunningServer::WaitForStats(
    const std::function<bool(const server::ServerStats&)>& condition) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition(server_->stats())) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

RunningServer::~RunningServer() {
  Stop();
}

// Safe to repeat: after the join the thread is no longer joinable, so the destructor's call does
// nothing. The join must come before server_ is destroyed, because the thread runs on a raw
// pointer to it.
void RunningServer::Stop() {
  if (!runner_.joinable()) return;
  server_->Stop();
  runner_.join();
}

std::vector<std::string> Texts(const std::vector<chat::Message>& history) {
  std::vector<std::string> texts;
  for (const chat::Message& m : history)
    texts.push_back(m.Sender + ":" + m.Content);
  return texts;
}

// Turns the callback into a blocking call. The callback refers to a promise on this stack, which
// get() keeps alive until the result is set; it must therefore come from inside Post or from
// another thread.
base::Result<std::optional<server::ReplyHold>> PostAndWait(server::ChatHistory& history,
                                                           chat::Message message,
                                                           server::ByteBudget& budget) {
  std::promise<base::Result<std::optional<server::ReplyHold>>> outcome;
  history.Post(std::move(message), budget,
               [&outcome](base::Result<std::optional<server::ReplyHold>> posted) {
                 outcome.set_value(std::move(posted));
               });
  return outcome.get_future().get();
}

}  // namespace servertest
