// ByteBudget: a server-wide allowance of bytes that connections hold at once (replies waiting to
// be taken, large incoming messages), and the connections waiting for some of it.
//
// A charge fits when the bytes charged so far plus it stay within the limit; one that does not fit
// is still granted when nothing at all is charged, so that a single request larger than the whole
// budget can make progress alone. A caller that does not fit waits in line (ChargeOrWait): when
// bytes are given back, every waiter that now fits is charged and told so, in the order they began
// to wait; a waiter that still does not fit keeps its place while later ones that fit go ahead.
// Granting the bytes inside the budget, rather than waking a waiter to try again, means no
// wake-up is ever lost to a race with another caller. All operations are thread-safe.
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

  // Charges `bytes` when they fit; otherwise charges nothing and returns false.
  bool TryCharge(std::size_t bytes);
  // Gives bytes back and grants the waiters that now fit.
  void Release(std::size_t bytes);
  // Changes a charge already granted from `from` to `to` bytes (always granted; a smaller figure
  // grants the waiters that now fit).
  void Adjust(std::size_t from, std::size_t to);

  using WaiterId = std::uint64_t;
  // Charges `bytes` and returns true when they fit now. Otherwise queues the caller as `id` and
  // returns false: once they fit, the budget charges them and calls `granted` (once, from the
  // thread that gave bytes back, without the budget's lock held; it must not call back into the
  // budget directly: post it to the waiter's loop). From then on the charge is the caller's.
  bool ChargeOrWait(std::size_t bytes, WaiterId& id, std::function<void()> granted);
  // Ends a wait. Returns true when the waiter was still in line (nothing was charged for it); false
  // when it had been granted already: its `granted` call is on its way, and the charge with it.
  bool Cancel(WaiterId id);

  std::size_t used() const;
  std::size_t peak() const;
  std::size_t waiting() const;
  std::size_t limit() const { return limit_; }

 private:
  struct Waiter {
    WaiterId id;
    std::size_t bytes;
    std::function<void()> granted;
  };

  bool Fits(std::size_t bytes) const;  // with mutex_ held
  void Charge(std::size_t bytes);      // with mutex_ held
  // Charges every waiter that fits, in line order, then unlocks and tells them.
  void Grant(std::unique_lock<std::mutex>& lock);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;       // guarded by mutex_
  std::size_t peak_ = 0;       // guarded by mutex_
  std::list<Waiter> waiters_;  // guarded by mutex_: in the order they began to wait
  WaiterId next_id_ = 1;       // guarded by mutex_
};

}  // namespace server

#endif  // TALKERY_SERVER_BYTE_BUDGET_H_
