#include "server/byte_budget.h"

#include <algorithm>
#include <utility>

namespace server {

bool ByteBudget::TryCharge(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (used_ != 0 && (bytes > limit_ || used_ > limit_ - bytes)) return false;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return true;
}

void ByteBudget::Release(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  used_ -= std::min(bytes, used_);
  WakeAll(lock);
}

void ByteBudget::Adjust(std::size_t from, std::size_t to) {
  std::unique_lock lock(mutex_);
  used_ -= std::min(from, used_);
  used_ += to;
  peak_ = std::max(peak_, used_);
  if (to < from) WakeAll(lock);
}

ByteBudget::WaiterId ByteBudget::Wait(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  const WaiterId id = next_id_++;
  waiters_.push_back({id, std::move(wake)});
  return id;
}

void ByteBudget::Cancel(WaiterId id) {
  std::lock_guard lock(mutex_);
  waiters_.remove_if([id](const Waiter& w) { return w.id == id; });
}

void ByteBudget::WakeAll(std::unique_lock<std::mutex>& lock) {
  // The first waiter only: it tries again, and what it gives back later wakes the next. Waking
  // every waiter on every release would have each of them try, and most fail, each time.
  if (waiters_.empty()) return;
  std::list<Waiter> woken;
  woken.splice(woken.end(), waiters_, waiters_.begin());
  lock.unlock();
  try {
    woken.front().wake();
  } catch (...) {
    // Out of memory for the wake-up: that waiter's time-out ends its wait instead.
  }
}

void ByteBudget::PassOn() {
  std::unique_lock lock(mutex_);
  WakeAll(lock);
}

std::size_t ByteBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t ByteBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace server
