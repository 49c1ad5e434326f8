// The server-wide byte budget as connections drive it: charges, waits, releases. Each case is a
// sequence of steps and, after each, the waiters that must have been granted by then. A budget
// that wakes only its first waiter, or that lets a waiter that does not fit lose its place or its
// wake-up, fails them.
#include "server/byte_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Step {
  enum Op { kCharge, kWait, kRelease, kAdjust, kCancel } op;
  std::string who;           // kCharge, kWait, kCancel
  std::size_t bytes = 0;     // kCharge, kWait, kRelease; kAdjust: from
  std::size_t to = 0;        // kAdjust
  bool expect = true;        // kCharge, kWait: charged at once; kCancel: still in line
  std::string granted = "";  // the waiters granted so far, in order
};

struct Case {
  const char* name;
  std::size_t limit;
  std::vector<Step> steps;
};

// Printed by its name, so that the test's name in CTest is the same in every build (GoogleTest
// prints an unknown parameter as its raw bytes, pointers included).
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

Step Charge(std::string who, std::size_t bytes, bool fits = true) {
  return {Step::kCharge, std::move(who), bytes, 0, fits, {}};
}
Step Wait(std::string who, std::size_t bytes, bool now = false) {
  return {Step::kWait, std::move(who), bytes, 0, now, {}};
}
Step Release(std::size_t bytes, std::string granted) {
  return {Step::kRelease, "", bytes, 0, true, std::move(granted)};
}
Step Adjust(std::size_t from, std::size_t to, std::string granted) {
  return {Step::kAdjust, "", from, to, true, std::move(granted)};
}
Step Cancel(std::string who, bool in_line) {
  return {Step::kCancel, std::move(who), 0, 0, in_line, {}};
}

class ByteBudgetSequences : public ::testing::TestWithParam<Case> {};

TEST_P(ByteBudgetSequences, GrantsEveryWaiterThatFitsInLineOrder) {
  const Case& c = GetParam();
  server::ByteBudget budget(c.limit);
  std::map<std::string, server::ByteBudget::WaiterId> ids;
  std::string granted;
  std::size_t charged = 0;  // by the steps, granted waiters included
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Step::kCharge:
        EXPECT_EQ(budget.TryCharge(s.bytes), s.expect);
        if (s.expect) charged += s.bytes;
        break;
      case Step::kWait: {
        const std::string who = s.who;
        const std::size_t bytes = s.bytes;
        const bool now = budget.ChargeOrWait(s.bytes, ids[s.who], [&, who, bytes] {
          granted += who;
          charged += bytes;
        });
        EXPECT_EQ(now, s.expect);
        if (now) charged += s.bytes;
        break;
      }
      case Step::kRelease:
        budget.Release(s.bytes);
        charged -= s.bytes;
        EXPECT_EQ(granted, s.granted);
        break;
      case Step::kAdjust:
        budget.Adjust(s.bytes, s.to);
        charged = charged - s.bytes + s.to;
        EXPECT_EQ(granted, s.granted);
        break;
      case Step::kCancel:
        EXPECT_EQ(budget.Cancel(ids.at(s.who)), s.expect);
        break;
    }
    EXPECT_EQ(budget.used(), charged);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Budget, ByteBudgetSequences,
    ::testing::Values(
        // One release that makes room for two waiters wakes both, not only the first.
        Case{"OneReleaseGrantsEveryWaiterThatFits",
             100,
             {Charge("A", 100), Wait("B", 40), Wait("C", 40), Release(100, "BC")}},
        // B does not fit yet: C, which does, goes ahead, and B keeps its place at the head.
        Case{"AWaiterThatDoesNotFitKeepsItsPlace",
             100,
             {Charge("A", 100), Wait("B", 80), Wait("C", 30), Release(50, "C"), Wait("D", 30),
              Release(50, "CD"), Release(30, "CD"), Release(30, "CDB")}},
        // When only one of two fits, the one that began to wait first gets the room.
        Case{
            "InTheOrderTheyBeganToWait",
            100,
            {Charge("A", 100), Wait("B", 60), Wait("C", 60), Release(100, "B"), Release(60, "BC")}},
        // A request larger than the whole budget goes alone once nothing else is charged.
        Case{"LargerThanTheBudgetGoesAlone",
             100,
             {Charge("A", 50), Wait("B", 150), Charge("C", 60, false), Release(50, "B"),
              Charge("D", 1, false)}},
        // A cancelled waiter leaves the line; one granted already is no longer in it.
        Case{"CancelledWaitersLeaveTheLine",
             100,
             {Charge("A", 100), Wait("B", 60), Wait("C", 60), Cancel("B", true), Release(100, "C"),
              Cancel("C", false)}},
        // A charge made smaller grants those that now fit; made larger, nobody.
        Case{"AdjustingDownGrants",
             100,
             {Charge("A", 100), Wait("B", 30), Adjust(100, 90, ""), Adjust(90, 60, "B")}},
        // Room given back while a waiter could charge at once is taken at once.
        Case{"FitsNowIsChargedNow", 100, {Charge("A", 40), Wait("B", 60, true)}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
