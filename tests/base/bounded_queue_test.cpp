// The fixed-capacity queue shared between threads: order, capacity, waiting and not waiting.
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, OfferAndPollNeverWaitAndKeepOrder) {
  BoundedQueue<int> queue(2);
  EXPECT_EQ(queue.capacity(), 2u);
  EXPECT_FALSE(queue.Poll().has_value());
  EXPECT_TRUE(queue.Offer(1));
  EXPECT_TRUE(queue.Offer(2));
  EXPECT_FALSE(queue.Offer(3));  // full: refused, nothing already queued is lost
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.Poll(), 1);
  EXPECT_TRUE(queue.Offer(4));
  EXPECT_EQ(queue.Take(), 2);
  EXPECT_EQ(queue.Take(), 4);
  EXPECT_FALSE(queue.Poll().has_value());
}

// The ring grows while its oldest element sits in the middle of it: order must survive, and the
// capacity stays the bound. A taken element is released, not kept in its slot.
TEST(BoundedQueueTest, KeepsOrderWhileGrowingAcrossTheEndAndReleasesWhatIsTaken) {
  BoundedQueue<std::shared_ptr<int>> queue(5);
  int next = 0;
  int expected = 0;
  for (const auto& [puts, takes] : {std::pair{2, 1}, {2, 2}, {3, 2}, {3, 0}}) {
    for (int i = 0; i < puts; ++i)
      ASSERT_TRUE(queue.Offer(std::make_shared<int>(next++)));
    for (int i = 0; i < takes; ++i)
      EXPECT_EQ(*queue.Take(), expected++);
  }
  EXPECT_EQ(queue.size(), 5u);
  EXPECT_FALSE(queue.Offer(std::make_shared<int>(99)));
  const std::shared_ptr<int> watched = queue.Take();
  EXPECT_EQ(*watched, expected++);
  EXPECT_EQ(watched.use_count(), 1);  // the queue holds no copy
  while (auto value = queue.Poll())
    EXPECT_EQ(**value, expected++);
  EXPECT_EQ(expected, next);
}

TEST(BoundedQueueTest, ZeroCapacityHoldsNothing) {
  BoundedQueue<int> queue(0);
  EXPECT_EQ(queue.capacity(), 0u);
  EXPECT_FALSE(queue.Offer(1));
  EXPECT_FALSE(queue.Poll().has_value());
}

TEST(BoundedQueueTest, MovesValuesThatCannotBeCopied) {
  BoundedQueue<std::unique_ptr<int>> queue(1);
  queue.Put(std::make_unique<int>(7));
  EXPECT_FALSE(queue.Offer(std::make_unique<int>(8)));
  EXPECT_EQ(*queue.Take(), 7);
}

TEST(BoundedQueueTest, TakeWaitsForAPutAndPutWaitsForRoom) {
  BoundedQueue<int> queue(1);
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    EXPECT_EQ(queue.Take(), 5);
    taken = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(taken.load());
  queue.Put(5);
  taker.join();
  EXPECT_TRUE(taken.load());

  queue.Put(1);
  std::atomic<bool> put{false};
  std::thread putter([&] {
    queue.Put(2);  // waits until the 1 is taken
    put = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(put.load());
  EXPECT_EQ(queue.Take(), 1);
  putter.join();
  EXPECT_TRUE(put.load());
  EXPECT_EQ(queue.Take(), 2);
}

// Producers with waiting and non-waiting adds against consumers with waiting and non-waiting
// takes: every value that was accepted comes out exactly once.
TEST(BoundedQueueTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kPerProducer = 5000;
  BoundedQueue<int> queue(8);
  std::atomic<long> accepted_sum{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) {
        const int value = p * kPerProducer + i;
        if (p % 2 == 0) {
          queue.Put(value);
        } else if (!queue.Offer(value)) {
          continue;
        }
        accepted_sum += value;
        ++accepted;
      }
    });
  }
  // One consumer takes waiting, the other polls; each stops at its own end marker (-1).
  std::atomic<long> taken_sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        int value = 0;
        if (c == 0) {
          value = queue.Take();
        } else if (auto polled = queue.Poll()) {
          value = *polled;
        } else {
          std::this_thread::yield();
          continue;
        }
        if (value < 0) return;
        taken_sum += value;
        ++taken;
      }
    });
  }
  for (auto& t : producers)
    t.join();
  queue.Put(-1);
  queue.Put(-1);
  for (auto& t : consumers)
    t.join();
  EXPECT_EQ(taken_sum.load(), accepted_sum.load());
  EXPECT_EQ(taken.load(), accepted.load());
}

}  // namespace
}  // namespace base
