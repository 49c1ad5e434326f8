/*
 * Talks to Redis over a socket that hiredis connects and this code then drives itself. Open makes
 * the socket non-blocking and authenticates; after that Send and Read alternate between Wait,
 * which polls in short slices, and a send or recv that cannot block. Received bytes pass through
 * one buffer into the reply reader, and what is left after a reply stays there for the next Read.
 * An atomic flag, set by Interrupt or by a protocol error, makes each later Wait fail.
 */
#include "server/store_connection.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace server {
namespace {

constexpr std::size_t kReadChunk = 64 << 10;

// Splits into whole seconds and the remainder in microseconds: 2500 ms becomes 2 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(d.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((d.count() % 1000) * 1000);
  return tv;
}

std::string SystemError(const char* what, int error) {
  return std::string("store: ") + what + ": " + std::strerror(error);
}

}  // namespace

// Takes ownership of the context, which the destructor frees. fd_ is a copy of its descriptor and
// must not be closed separately.
StoreConnection::StoreConnection(redisContext* context, const ReplyLimits& limits)
    : context_(context), fd_(context->fd), reader_(limits) {}

StoreConnection::~StoreConnection() {
  redisFree(context_);
}

base::Result<std::unique_ptr<StoreConnection>> StoreConnection::Open(
    const StoreAddress& address, const std::string& password, std::chrono::milliseconds timeout,
    const ReplyLimits& limits) {
  // Taken before connecting, so the AUTH exchange gets only what the connection attempt left of
  // the time-out.
  const StoreClock::time_point deadline = StoreClock::now() + timeout;
  redisContext* context =
      address.unix_socket()
          ? redisConnectUnixWithTimeout(address.socket_path.c_str(), ToTimeval(timeout))
          : redisConnectWithTimeout(address.host.c_str(), address.port, ToTimeval(timeout));
  if (context == nullptr) return base::Error::Failure("store: out of memory");
  // hiredis reports a failed connection in a context that still has to be freed; the text is
  // copied first because it lives inside that context.
  if (context->err != 0) {
    std::string why = context->errstr;
    redisFree(context);
    return base::Error::Failure("store: cannot connect to " + address.Text() + ": " + why);
  }
  // A poll result can be outdated by the time of the call. On a blocking socket, send or recv
  // could then hang past the deadline.
  const int flags = ::fcntl(context->fd, F_GETFL);
  if (flags < 0 || ::fcntl(context->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Saved before redisFree, which may change errno.
    const int error = errno;
    redisFree(context);
    return base::Error::Failure(SystemError("cannot make the socket non-blocking", error));
  }
  // From here the object owns the context, so the early returns below free it.
  std::unique_ptr<StoreConnection> connection(new StoreConnection(context, limits));
  if (!password.empty()) {
    base::Result<StoreReply> reply = connection->Call({"AUTH", password}, deadline);
    if (!reply.ok()) return reply.error();
    if (reply->is_error()) {
      return base::Error::Failure("store: " + address.Text() + " refused the password");
    }
  }
  return connection;
}

// Each round checks the flag, then the time left. A poll that times out or is broken by a signal
// goes round again. Error conditions on the socket also count as ready; the send or recv that
// follows reports them.
base::Error StoreConnection::Wait(short events, StoreClock::time_point deadline) {
  for (;;) {
    if (interrupted_.load()) return base::Error::Failure("store: connection closed");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - StoreClock::now());
    // The cast drops fractions, so less than 1 ms left counts as expired.
    if (left.count() <= 0) return base::Error::Failure("store: no answer in time");
    // Woken at least every 100 ms to see an interruption even where a shutdown wakes nothing.
    pollfd one{fd_, events, 0};
    const int ready = ::poll(&one, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) return base::Error::Failure(SystemError("poll", errno));
    if (ready > 0) return {};
  }
}

// Formats all commands into one buffer before sending, so a formatting failure leaves `started`
// false and nothing sent.
base::Error StoreConnection::Send(const std::vector<StoreCommand>& commands,
                                  StoreClock::time_point deadline, bool* started) {
  if (started != nullptr) *started = false;
  std::string out;
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const StoreCommand& command : commands) {
    argv.clear();
    lengths.clear();
    for (const std::string& argument : command) {
      argv.push_back(argument.data());
      lengths.push_back(argument.size());
    }
    char* formatted = nullptr;
    // Arguments go with explicit lengths, so they may contain NUL bytes.
    const int n = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(),
                                         lengths.data());
    if (n < 0 || formatted == nullptr) return base::Error::Failure("store: out of memory");
    out.append(formatted, static_cast<std::size_t>(n));
    redisFreeCommand(formatted);
  }
  std::size_t sent = 0;
  while (sent < out.size()) {
    if (base::Error e = Wait(POLLOUT, deadline); !e.ok()) return e;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. The call may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::Error::Failure(SystemError("cannot send", errno));
    }
    sent += static_cast<std::size_t>(n);
    if (started != nullptr) *started = true;
  }
  return {};
}

// Feeds the reader until one reply is whole, going to the socket only when the buffer is used up.
base::Result<StoreReply> StoreConnection::Read(StoreClock::time_point deadline) {
  if (buffer_.empty()) buffer_.resize(kReadChunk);
  for (;;) {
    // Bytes left from the previous recv come first. If "+OK\r\n+OK\r\n" arrived at once, the first
    // Read uses bytes 0 to 5 and the second is answered from 5 to 10; waiting for the socket
    // instead could time out with the reply already here.
    if (buffered_begin_ < buffered_end_) {
      base::Result<std::size_t> used = reader_.Feed(
          std::span(buffer_).subspan(buffered_begin_, buffered_end_ - buffered_begin_));
      if (!used.ok()) {
        interrupted_.store(true);  // the bytes after are of no use
        return used.error();
      }
      buffered_begin_ += *used;
      if (reader_.done()) return reader_.Take();
    }
    // Feed stops early only when a reply is whole, so nothing unread is discarded here.
    buffered_begin_ = buffered_end_ = 0;
    if (base::Error e = Wait(POLLIN, deadline); !e.ok()) return e;
    const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (n == 0) return base::Error::Failure("store: the connection was closed by the store");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::Error::Failure(SystemError("cannot receive", errno));
    }
    buffered_end_ = static_cast<std::size_t>(n);
  }
}

base::Result<StoreReply> StoreConnection::Call(const StoreCommand& command,
                                               StoreClock::time_point deadline) {
  if (base::Error e = Send({command}, deadline); !e.ok()) return e;
  return Read(deadline);
}

// The flag makes later waits fail, while shutdown wakes a poll in progress. The descriptor is not
// closed here, since another thread may still be using it; that is left to the destructor.
void StoreConnection::Interrupt() {
  interrupted_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace server
