// When a connection is closed for taking too long, with time moved by the test instead of slept.
#include "server/connection_timeouts.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using server::ConnectionTimeouts;
using TimePoint = ConnectionTimeouts::TimePoint;

// A fixed point instead of a clock reading, so each expected deadline is exact.
constexpr TimePoint kStart{std::chrono::hours(1)};

TEST(ConnectionTimeouts, AnIdleReaderIsNeverClosedByDefault) {
  const server::Limits limits;
  ConnectionTimeouts timeouts(limits);
  timeouts.IdleFrom(kStart);
  ConnectionTimeouts::Activity idle;
  idle.idle = true;
  // The largest time point stands for no deadline at all.
  EXPECT_EQ(timeouts.Next(idle).at, TimePoint::max());
  // A stop still ends it within the grace.
  timeouts.StopBy(kStart + 5s);
  EXPECT_EQ(timeouts.Next(idle).at, kStart + 5s);
  EXPECT_EQ(timeouts.Next(idle).reason, "server is stopping");
}

TEST(ConnectionTimeouts, EachActivityHasItsOwnDeadlineAndTheEarliestWins) {
  server::Limits limits;
  limits.idle_timeout = 2s;
  limits.call_timeout = 30s;
  ConnectionTimeouts timeouts(limits);
  timeouts.IdleFrom(kStart);
  // The three starts differ so that each deadline can be told apart: idle 0 + 2 = 2 s, call 10 +
  // 30 = 40 s, reply 20 + 30 = 50 s after kStart.
  timeouts.CallFrom(kStart + 10s);
  timeouts.ReplyFrom(kStart + 20s);

  ConnectionTimeouts::Activity a;
  a.idle = true;
  EXPECT_EQ(timeouts.Next(a).at, kStart + 2s);
  EXPECT_EQ(timeouts.Next(a).reason, "timed out: no call for 2 s");

  // With idle cleared, its 2 s deadline no longer counts although its start is still recorded: the
  // activity flags choose which deadlines apply.
  a = {};
  a.receiving = true;
  EXPECT_EQ(timeouts.Next(a).at, kStart + 40s);
  EXPECT_EQ(timeouts.Next(a).reason, "timed out: a call did not arrive whole within 30 s");

  a.replying = true;  // the call began earlier than the reply: its deadline comes first
  EXPECT_EQ(timeouts.Next(a).at, kStart + 40s);
  a.receiving = false;
  EXPECT_EQ(timeouts.Next(a).at, kStart + 50s);
  EXPECT_EQ(timeouts.Next(a).reason, "timed out: the reply was not taken whole within 30 s");

  // The stop at 45 s comes before the reply's 50 s, so both the time and the reason change.
  timeouts.StopBy(kStart + 45s);
  EXPECT_EQ(timeouts.Next(a).at, kStart + 45s);
  EXPECT_EQ(timeouts.Next(a).reason, "server is stopping");
  // Of the 2 s idle and 30 s call time-outs, the shorter is expected, whatever the activity.
  EXPECT_EQ(timeouts.longest_sleep(), 2s);
}

TEST(ConnectionTimeouts, WithoutAnIdleTimeOutTheTimerSleepsForTheCallTimeOut) {
  server::Limits limits;
  limits.call_timeout = 7s;
  EXPECT_EQ(ConnectionTimeouts(limits).longest_sleep(), 7s);
}

}  // namespace
