// Console notifications on POSIX systems: SIGINT and SIGTERM.
#include "client/console_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.h"
#include "base/system_message.h"

namespace client {
namespace {

// The write end of the notification pipe, read by the signal handler. A lock-free atomic is safe
// to read from a handler; -1 until the pipe exists.
std::atomic<int> g_notify_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int signo) {
  const int saved_errno = errno;
  const int fd = g_notify_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    // The pipe does not block: when it is full the notification is dropped, as a full queue
    // would drop it anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// What outlives every subscription: the pipe, the delivery thread and the current queue. Made once
// and never destroyed, because the handler and the thread may use it until the process ends.
struct Delivery {
  int read_fd = -1;
  std::mutex mutex;
  std::shared_ptr<NotificationQueue> queue;  // guarded by mutex

  void Run() {
    unsigned char bytes[64];
    for (;;) {
      const ssize_t n = ::read(read_fd, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::shared_ptr<NotificationQueue> target;
      {
        std::lock_guard lock(mutex);
        target = queue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (target) target->Offer(bytes[i]);
      }
    }
  }
};

base::Error SystemError(const char* what) {
  return base::Error::Failure(std::string(what) + ": " + base::SystemMessage(errno));
}

// Creates the pipe and starts the delivery thread on first use.
base::Result<Delivery*> StartDelivery() {
  static std::mutex start_mutex;
  static Delivery* delivery = nullptr;
  std::lock_guard lock(start_mutex);
  if (delivery != nullptr) return delivery;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SystemError("pipe");
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    base::Error error = SystemError("fcntl");
    ::close(fds[0]);
    ::close(fds[1]);
    return error;
  }
  auto* created = new Delivery;
  created->read_fd = fds[0];
  try {
    std::thread([created] { created->Run(); }).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    delete created;
    return base::Error::Failure(std::string("thread: ") + e.what());
  }
  g_notify_fd.store(fds[1], std::memory_order_relaxed);
  delivery = created;
  return delivery;
}

}  // namespace

void IgnoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

base::Error SubscribeInterrupts(std::shared_ptr<NotificationQueue> sigChan) {
  auto delivery = StartDelivery();
  if (!delivery.ok()) return delivery.error();
  {
    std::lock_guard lock((*delivery)->mutex);
    (*delivery)->queue = std::move(sigChan);
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // No SA_RESTART: a blocking call that the handler interrupts fails with EINTR, and every such
  // call in this program makes it again. Restarting inside the kernel instead would keep a
  // sanitizer that defers handlers until the call returns from ever running this one while
  // standard input waits for a line.
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  struct sigaction previous_interrupt {};
  if (::sigaction(SIGINT, &action, &previous_interrupt) != 0) return SystemError("sigaction");
  if (::sigaction(SIGTERM, &action, nullptr) != 0) {
    base::Error error = SystemError("sigaction");
    ::sigaction(SIGINT, &previous_interrupt, nullptr);
    return error;
  }
  return {};
}

}  // namespace client
