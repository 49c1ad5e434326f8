/*
 * Keeps one count of charged bytes and one line of waiters, both under a single mutex. Giving
 * bytes back lowers the count and runs Grant, which charges the waiters that fit while still
 * locked and calls them only after unlocking.
 */
#include "server/byte_budget.h"

#include <algorithm>
#include <utility>

namespace server {

bool ByteBudget::Fits(std::size_t bytes) const {
  // Comparing with `limit_ - bytes` avoids overflow in a sum, and testing `bytes <= limit_` first
  // keeps the subtraction from wrapping. With a limit of 100 and 70 used, 30 fits and 31 does not.
  return used_ == 0 || (bytes <= limit_ && used_ <= limit_ - bytes);
}

void ByteBudget::Charge(std::size_t bytes) {
  used_ += bytes;
  peak_ = std::max(peak_, used_);
}

bool ByteBudget::TryCharge(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (!Fits(bytes)) return false;
  Charge(bytes);
  return true;
}

void ByteBudget::Release(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  used_ -= std::min(bytes, used_);
  Grant(lock);
}

void ByteBudget::Adjust(std::size_t from, std::size_t to) {
  std::unique_lock lock(mutex_);
  used_ -= std::min(from, used_);
  // Charged without asking Fits, so `used_` may rise above the limit here.
  Charge(to);
  if (to < from) Grant(lock);
}

bool ByteBudget::ChargeOrWait(std::size_t bytes, WaiterId& id, std::function<void()> granted) {
  std::lock_guard lock(mutex_);
  if (Fits(bytes)) {
    Charge(bytes);
    return true;
  }
  id = next_id_++;
  waiters_.push_back({id, bytes, std::move(granted)});
  return false;
}

bool ByteBudget::Cancel(WaiterId id) {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

void ByteBudget::Grant(std::unique_lock<std::mutex>& lock) {
  std::list<Waiter> granted;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (!Fits(it->bytes)) {
      ++it;
      continue;
    }
    // Charging at once lets the next Fits see it: with a limit of 100, 40 used and waiters of 50,
    // 20 and 10, the first and third are granted.
    Charge(it->bytes);
    // Taken before the splice, after which `it` belongs to `granted`.
    const auto next = std::next(it);
    granted.splice(granted.end(), waiters_, it);
    it = next;
  }
  lock.unlock();
  while (!granted.empty()) {
    try {
      granted.front().granted();
      granted.pop_front();
    } catch (...) {
      // No memory to tell this waiter: its charge is taken back and it waits at the head of the
      // line again (its own time-out ends the wait if nothing else does).
      lock.lock();
      used_ -= std::min(granted.front().bytes, used_);
      waiters_.splice(waiters_.begin(), granted, granted.begin());
      lock.unlock();
    }
  }
}

std::size_t ByteBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t ByteBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace server
