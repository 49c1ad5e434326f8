// ByteBudget: a server-wide allowance of bytes that connections hold at once (replies waiting to
// be taken, large incoming messages), and the connections waiting for some of it.
//
// TryCharge takes bytes when they fit; one that does not fit is still granted when nothing at all
// is charged, so that a single request larger than the whole budget can make progress alone. A
// caller that was refused may Wait: its wake-up is called (once, from the thread that gives bytes
// back) when bytes are given back and it is the first in line, and it then tries again. A woken
// waiter that goes away without trying calls PassOn, so the wake-up is not lost. All operations
// are thread-safe.
#ifndef TALKERY_SERVER_BYTE_BUDGET_H_
#define TALKERY_SERVER_BYTE_BUDGET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace server {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  bool TryCharge(std::size_t bytes);
  // Gives bytes back and wakes the first waiter.
  void Release(std::size_t bytes);
  // Changes a charge already granted from `from` to `to` bytes (always granted; a smaller figure
  // wakes the waiters).
  void Adjust(std::size_t from, std::size_t to);

  // A waiter; `wake` must not call back into the budget directly (post it to the waiter's loop).
  using WaiterId = std::uint64_t;
  WaiterId Wait(std::function<void()> wake);
  // Drops a waiter that no longer waits (woken waiters are dropped already).
  void Cancel(WaiterId id);
  // Wakes the first waiter: for one that was woken but will not try.
  void PassOn();

  std::size_t used() const;
  std::size_t peak() const;
  std::size_t limit() const { return limit_; }

 private:
  // Wakes the first waiter, if any, and unlocks.
  void WakeAll(std::unique_lock<std::mutex>& lock);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;  // guarded by mutex_
  std::size_t peak_ = 0;  // guarded by mutex_
  struct Waiter {
    WaiterId id;
    std::function<void()> wake;
  };
  std::list<Waiter> waiters_;  // guarded by mutex_
  WaiterId next_id_ = 1;       // guarded by mutex_
};

}  // namespace server

#endif  // TALKERY_SERVER_BYTE_BUDGET_H_
