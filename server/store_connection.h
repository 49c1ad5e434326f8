// StoreConnection: one connection to the history's Redis, made with hiredis, every send and
// receive bounded by a deadline.
//
// Commands are sent as the protocol's arrays of strings, several at once when the caller pipelines
// them; replies are read with ReplyReader and its limits, never buffered whole (hiredis's own
// reader keeps a whole string before it hands it over, and the one of Debian 12 has no bound on
// the elements of an array: hiredis makes the connection and the commands, not the replies). Not
// thread-safe, except Interrupt, which makes a blocked call of another thread return at once.
#ifndef TALKERY_SERVER_STORE_CONNECTION_H_
#define TALKERY_SERVER_STORE_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/store_address.h"
#include "server/store_reply.h"

struct redisContext;

namespace server {

using StoreClock = std::chrono::steady_clock;
using StoreCommand = std::vector<std::string>;

class StoreConnection {
 public:
  // Connects within `timeout` and, with a non-empty `password`, authenticates (the password is
  // never part of an error's text).
  static base::Result<std::unique_ptr<StoreConnection>> Open(const StoreAddress& address,
                                                             const std::string& password,
                                                             std::chrono::milliseconds timeout,
                                                             const ReplyLimits& limits);
  ~StoreConnection();
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  // Sends every command of `commands` in one go. An error means the connection is of no use;
  // `started` then says whether any byte of them went out (whether the store may have any).
  base::Error Send(const std::vector<StoreCommand>& commands, StoreClock::time_point deadline,
                   bool* started = nullptr);
  // The next reply, in the order of the commands sent. An error (the peer gone, the deadline
  // passed, bytes that are not the protocol) means the connection is of no use.
  base::Result<StoreReply> Read(StoreClock::time_point deadline);
  // One command and its reply.
  base::Result<StoreReply> Call(const StoreCommand& command, StoreClock::time_point deadline);

  // Makes a Send or Read blocked on another thread, and every later one, fail. Safe from any
  // thread.
  void Interrupt();

 private:
  StoreConnection(redisContext* context, const ReplyLimits& limits);
  // Waits until the socket is ready for `events` or the deadline passed.
  base::Error Wait(short events, StoreClock::time_point deadline);

  redisContext* context_;
  int fd_;
  ReplyReader reader_;
  std::vector<std::uint8_t> buffer_;
  std::size_t buffered_begin_ = 0;
  std::size_t buffered_end_ = 0;
  std::atomic<bool> interrupted_{false};
};

// The waits between attempts to reach the store: doubling from `first` up to `longest`.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
      : first_(first), longest_(longest), next_(first) {}
  std::chrono::milliseconds Next() {
    const auto wait = next_;
    next_ = std::min(next_ * 2, longest_);
    return wait;
  }
  void Reset() { next_ = first_; }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds longest_;
  std::chrono::milliseconds next_;
};

}  // namespace server

#endif  // TALKERY_SERVER_STORE_CONNECTION_H_
