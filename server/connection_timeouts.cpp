/*
 * Finds the earliest deadline among the activities under way, each its start time plus its
 * time-out, and words the reason from the one that wins. A stop deadline applies whatever the
 * activity.
 */
#include "server/connection_timeouts.h"

#include <algorithm>

namespace server {
namespace {

// 2000 ms reads "2 s", but 1500 ms stays "1500 ms".
std::string Seconds(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

ConnectionTimeouts::Deadline ConnectionTimeouts::Next(const Activity& activity) const {
  Deadline deadline;
  const char* why = nullptr;
  std::chrono::milliseconds after{};
  const auto consider = [&](TimePoint t, const char* text, std::chrono::milliseconds d) {
    // On a tie the earlier candidate stays. With a stop at 10 s, a reply begun at 4 s under a 5 s
    // limit wins at 9 s.
    if (t < deadline.at) {
      deadline.at = t;
      why = text;
      after = d;
    }
  };
  if (stop_deadline_ != TimePoint::max()) {
    deadline.at = stop_deadline_;
  }
  if (activity.replying) {
    consider(reply_started_ + limits_.call_timeout,
             "timed out: the reply was not taken whole within ", limits_.call_timeout);
  }
  if (activity.receiving) {
    consider(call_started_ + limits_.call_timeout, "timed out: a call did not arrive whole within ",
             limits_.call_timeout);
  }
  if (activity.idle && limits_.idle_timeout.count() > 0) {
    consider(idle_since_ + limits_.idle_timeout, "timed out: no call for ", limits_.idle_timeout);
  }
  if (why != nullptr) {
    deadline.reason = why + Seconds(after);
  } else if (deadline.at != TimePoint::max()) {
    deadline.reason = "server is stopping";
  }
  return deadline;
}

std::chrono::milliseconds ConnectionTimeouts::longest_sleep() const {
  // Zero or less means no idle time-out, so it must stay out of the minimum.
  if (limits_.idle_timeout.count() <= 0) return limits_.call_timeout;
  return std::min(limits_.call_timeout, limits_.idle_timeout);
}

}  // namespace server
