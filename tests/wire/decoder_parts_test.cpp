// The parts of the decoder, each reached directly: the payload cursor (its reads, and the first
// failure kept with its offset), the plan cache (what a build keeps and what a failed one drops),
// and the frame stack (its bound, and the map entry a dropped frame gives back).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/encoded_bytes.h"
#include "wire/errors.h"
#include "wire/frame_stack.h"
#include "wire/payload_cursor.h"
#include "wire/plan_cache.h"

namespace wiretest {
namespace {

std::span<const std::uint8_t> Span(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

TEST(PayloadCursor, ReadsWithinThePayloadAndKeepsTheFirstFailureWithItsOffset) {
  const std::string payload = Hex("05 FE 01 00 FF 8B 02 61 62 03 61");
  wire::PayloadCursor in;
  in.Start(Span(payload), 200);
  std::uint64_t u = 0;
  ASSERT_TRUE(in.ReadUint(u));
  EXPECT_EQ(u, 5u);
  ASSERT_TRUE(in.ReadUint(u));  // a long form
  EXPECT_EQ(u, 256u);
  wire::TypeId id = 0;
  ASSERT_TRUE(in.ReadTypeId(id));  // a definition's negative number
  EXPECT_EQ(id, -70);
  std::string_view bytes;
  ASSERT_TRUE(in.ReadCounted(bytes, "a text"));
  EXPECT_EQ(bytes, "ab");
  EXPECT_EQ(in.offset(), 209u);
  // A count past the end fails at the count, and reads nothing.
  EXPECT_FALSE(in.ReadCounted(bytes, "a text"));
  EXPECT_EQ(in.error(), wire::errors::CountedExceedsInput("a text", 3, 1));
  EXPECT_EQ(in.error_offset(), 209u);
  // A later failure does not replace the first.
  EXPECT_FALSE(in.Fail(wire::errors::ExtraData()));
  EXPECT_EQ(in.error_offset(), 209u);
  EXPECT_EQ(in.error(), wire::errors::CountedExceedsInput("a text", 3, 1));
}

TEST(PayloadCursor, AReadPastTheEndFailsAsItsOwnerReadsTheEnd) {
  const std::string cut = Hex("FD 01 02");
  struct EndCase {
    wire::PayloadCursor::EmptyRead empty;
    base::Error error;
  };
  const EndCase cases[] = {
      {wire::PayloadCursor::EmptyRead::kEndOfStream, base::EndOfStream()},
      {wire::PayloadCursor::EmptyRead::kEndsInValue, wire::errors::MessageEndsInValue()}};
  for (const EndCase& c : cases) {
    wire::PayloadCursor in(c.empty);
    in.Start(Span(cut), 0);
    std::uint64_t u = 0;
    EXPECT_FALSE(in.ReadUint(u));  // a form of 3 bytes with 2 left
    EXPECT_EQ(in.error(), wire::errors::UintTruncated(3, 2));
    in.ClearError();
    in.SkipToEnd();
    EXPECT_FALSE(in.ReadUint(u));
    EXPECT_EQ(in.error(), c.error);
    EXPECT_EQ(in.error_offset(), 3u);
  }
}

TEST(PlanCache, AFailedBuildDropsEverythingItAndTheBuildsInsideItAdded) {
  wire::PlanCache cache;
  const wire::LocalType* local = nullptr;
  cache.BeginBuild();
  wire::RecordMatcher* kept = cache.AddMatcher({local, 64});
  cache.EndBuild(true);
  ASSERT_EQ(cache.FindMatcher({local, 64}), kept);

  cache.BeginBuild();
  cache.AddSkipPlan(65);
  cache.BeginBuild();  // a build inside it, which ends well
  cache.AddMatcher({local, 66});
  auto plans = std::make_unique<wire::PlanCache::PlanSet>();
  plans->push_back(std::make_unique<wire::ValuePlan>());
  const wire::ValuePlan* top = plans->back().get();
  EXPECT_EQ(cache.AddTopPlan({local, 67}, std::move(plans)), top);
  cache.EndBuild(true);
  EXPECT_TRUE(cache.building());
  EXPECT_EQ(cache.FindTopPlan({local, 67}), top);  // found while the outer build goes on
  cache.EndBuild(false);
  EXPECT_FALSE(cache.building());
  EXPECT_EQ(cache.FindSkipPlan(65), nullptr);
  EXPECT_EQ(cache.FindMatcher({local, 66}), nullptr);
  EXPECT_EQ(cache.FindTopPlan({local, 67}), nullptr);
  EXPECT_EQ(cache.FindMatcher({local, 64}), kept);  // an earlier build's plan stays
  EXPECT_EQ(cache.size(), 1u);

  // The next build starts with nothing left to drop from the failed one.
  cache.BeginBuild();
  cache.AddSkipPlan(68);
  cache.EndBuild(false);
  EXPECT_EQ(cache.FindMatcher({local, 64}), kept);
  EXPECT_EQ(cache.size(), 1u);
}

int dropped_entries = 0;

TEST(FrameStack, HoldsNoMoreThanTheNestingLimitAndADroppedFrameGivesItsEntryBack) {
  wire::MapOps ops{};
  ops.make_entry = [] { return static_cast<void*>(new int(0)); };
  ops.drop_entry = [](void* entry) {
    delete static_cast<int*>(entry);
    ++dropped_entries;
  };
  wire::LocalType map{};
  map.kind = wire::Kind::kMap;
  map.map_ops = &ops;
  wire::ValuePlan plan;
  plan.local = &map;

  wire::FrameStack frames(3);
  for (int i = 0; i < 3; ++i) {
    wire::Frame* frame = frames.Push();
    ASSERT_NE(frame, nullptr);
    frame->op = wire::Frame::Op::kEntries;
    frame->plan.value = &plan;
  }
  EXPECT_TRUE(frames.full());
  EXPECT_EQ(frames.Push(), nullptr);
  EXPECT_EQ(frames.depth(), 3);
  frames.back().entry = ops.make_entry();  // the top one is inside an entry
  frames.DropAbove(1);
  EXPECT_EQ(dropped_entries, 1);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames.full());
  EXPECT_NE(frames.Push(), nullptr);
}

// Run steps the frame on top until the stack is back at the floor, and on a failed step drops the
// frames above the floor, whatever the steps pushed, and nothing below it.
TEST(FrameStack, RunStepsTheTopFrameDownToTheFloorAndDropsWhatAFailedStepLeft) {
  wire::FrameStack frames(10);
  ASSERT_NE(frames.Push(), nullptr);  // below the floor: an outer value's frame
  const auto push_then_finish = [&frames](wire::Frame& frame) {
    if (frame.index++ == 0 && frames.depth() < 4) return frames.Push() != nullptr;
    frames.Pop();
    return true;
  };
  ASSERT_NE(frames.Push(), nullptr);
  std::string trace;
  EXPECT_TRUE(frames.Run(1, [&](wire::Frame& frame) {
    trace += std::to_string(frames.depth());
    return push_then_finish(frame);
  }));
  EXPECT_EQ(trace, "23432");  // down to depth 4 and back up, a step each
  EXPECT_EQ(frames.size(), 1u);

  ASSERT_NE(frames.Push(), nullptr);
  int steps = 0;
  EXPECT_FALSE(frames.Run(1, [&](wire::Frame&) { return ++steps < 3 && frames.Push(); }));
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(frames.size(), 1u);  // the frame below the floor stays
}

}  // namespace
}  // namespace wiretest
