// BoundedQueue<T>: a queue of fixed capacity shared between threads.
//
// Put waits while the queue is full and Take waits while it is empty; Offer and Poll never wait
// (Offer reports false and drops nothing from the queue when it is full, Poll reports an empty
// optional when there is nothing to take). A capacity of zero is allowed to exist so that callers
// can refuse it with their own message; such a queue can never hold an element.
#ifndef TALKERY_BASE_BOUNDED_QUEUE_H_
#define TALKERY_BASE_BOUNDED_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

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
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
  }

  // Adds `value` if there is room; returns whether it was added. Never waits.
  bool Offer(T value) {
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // Removes and returns the oldest element, waiting while the queue is empty.
  T Take() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  // Removes and returns the oldest element if there is one. Never waits.
  std::optional<T> Poll() {
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return value;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return value;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
};

}  // namespace base

#endif  // TALKERY_BASE_BOUNDED_QUEUE_H_
