// BoundedQueue<T>: a queue of fixed capacity shared between threads.
//
// Put waits while the queue is full and Take waits while it is empty; Offer and Poll never wait
// (Offer reports false and drops nothing from the queue when it is full, Poll reports an empty
// optional when there is nothing to take). A capacity of zero is allowed to exist so that callers
// can refuse it with their own message; such a queue can never hold an element.
//
// The elements live in a ring that grows (doubling) as they arrive, up to the capacity: a queue
// made for one completion allocates one slot, not a block of many. T must be default
// constructible; a taken element's slot is reset to T{}, so the queue keeps no reference to it.
#ifndef TALKERY_BASE_BOUNDED_QUEUE_H_
#define TALKERY_BASE_BOUNDED_QUEUE_H_

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Adds `value`, waiting while the queue is full. Must not be called on a zero-capacity queue.
  void Put(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return count_ < capacity_; });
    Push(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
  }

  // Adds `value` if there is room; returns whether it was added. Never waits.
  bool Offer(T value) {
    {
      std::lock_guard lock(mutex_);
      if (count_ >= capacity_) return false;
      Push(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // Removes and returns the oldest element, waiting while the queue is empty.
  T Take() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return count_ > 0; });
    T value = Pop();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  // Removes and returns the oldest element if there is one. Never waits.
  std::optional<T> Poll() {
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (count_ == 0) return value;
      value.emplace(Pop());
    }
    not_full_.notify_one();
    return value;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  // Both with mutex_ held; Push only below the capacity, Pop only when not empty.
  void Push(T value) {
    if (count_ == ring_.size()) Grow();
    ring_[(head_ + count_) % ring_.size()].value = std::move(value);
    ++count_;
  }
  T Pop() {
    T value = std::exchange(ring_[head_].value, T{});
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return value;
  }
  void Grow() {
    const std::size_t size = ring_.empty() ? 1 : std::min(ring_.size() * 2, capacity_);
    std::vector<Slot> grown(size);
    for (std::size_t i = 0; i < count_; ++i)
      grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  // A slot of the ring; a struct so that a queue of bool does not become a vector of bits.
  struct Slot {
    T value{};
  };

  std::vector<Slot> ring_;  // guarded by mutex_
  std::size_t head_ = 0;    // guarded by mutex_: the oldest element's slot
  std::size_t count_ = 0;   // guarded by mutex_
};

}  // namespace base

#endif  // TALKERY_BASE_BOUNDED_QUEUE_H_
