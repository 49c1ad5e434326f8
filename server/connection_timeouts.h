// ConnectionTimeouts: when a connection is closed for taking too long, and the reason given.
//
// A started call must arrive whole, and a reply be taken whole, within the call time-out; a
// connection with nothing going on may stay for the idle time-out when one is set (none by
// default: a reader of the chat idles for hours, and dead peers are found by TCP keep-alive); a
// stop gives replies the stop grace. The connection records when each began; the deadline is
// worked out from what it is doing now. No clock is read here, so tests move time as they like.
#ifndef TALKERY_SERVER_CONNECTION_TIMEOUTS_H_
#define TALKERY_SERVER_CONNECTION_TIMEOUTS_H_

#include <chrono>
#include <string>

#include "server/limits.h"

namespace server {

class ConnectionTimeouts {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  explicit ConnectionTimeouts(const Limits& limits) : limits_(limits) {}

  // What the connection is doing, as far as time goes.
  struct Activity {
    bool receiving = false;  // a call has begun to arrive (or waits for input budget)
    bool replying = false;   // a reply is being made or written
    bool idle = false;       // neither, and nothing held
  };

  void IdleFrom(TimePoint t) { idle_since_ = t; }
  void CallFrom(TimePoint t) { call_started_ = t; }
  void ReplyFrom(TimePoint t) { reply_started_ = t; }
  void StopBy(TimePoint t) { stop_deadline_ = t; }

  struct Deadline {
    TimePoint at = TimePoint::max();  // max: none
    std::string reason;               // why the connection is closed at `at`
  };
  // The earliest deadline that applies to `activity`.
  Deadline Next(const Activity& activity) const;

  // How long the connection's timer may sleep at most before it looks again: the shortest
  // time-out in force, so that a deadline set later is never earlier than a timer already set.
  std::chrono::milliseconds longest_sleep() const;

 private:
  const Limits& limits_;
  TimePoint idle_since_{};
  TimePoint call_started_{};
  TimePoint reply_started_{};
  TimePoint stop_deadline_ = TimePoint::max();
};

}  // namespace server

#endif  // TALKERY_SERVER_CONNECTION_TIMEOUTS_H_
