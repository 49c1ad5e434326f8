// StopSignal: tells every thread of the server, also one waiting in poll(2), that it is to stop.
//
// Raise may be called any number of times from any thread; the first call counts. Waiters add
// fd() to their poll set: it becomes readable when the signal is raised and stays so.
#ifndef TALKERY_SERVER_STOP_SIGNAL_H_
#define TALKERY_SERVER_STOP_SIGNAL_H_

#include <atomic>
#include <memory>

#include "base/result.h"

namespace server {

class StopSignal {
 public:
  static base::Result<std::unique_ptr<StopSignal>> Create();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Readable once raised.
  int fd() const { return read_fd_; }

 private:
  StopSignal(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

  const int read_fd_;
  const int write_fd_;
  std::atomic<bool> raised_{false};
};

}  // namespace server

#endif  // TALKERY_SERVER_STOP_SIGNAL_H_
