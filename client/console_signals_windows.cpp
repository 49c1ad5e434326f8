// Console notifications on Windows: the console's control events.
#include <windows.h>

#include <mutex>
#include <utility>

#include "base/system_message.h"
#include "client/console_signals.h"
#include "client/console_text.h"
#include "client/line_reader.h"

namespace client {
namespace {

constexpr int kTerminate = 15;

// The subscribed queue. Made once and never destroyed: the system calls the handler on a thread
// of its own at any moment until the process ends.
struct Subscription {
  std::mutex mutex;
  std::shared_ptr<NotificationQueue> queue;  // guarded by mutex
};

Subscription& TheSubscription() {
  static auto* subscription = new Subscription;
  return *subscription;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const int notification = NotificationForConsoleEvent(event);
  if (notification == 0) return FALSE;  // the next handler, finally the system's default
  std::shared_ptr<NotificationQueue> target;
  {
    Subscription& subscription = TheSubscription();
    std::lock_guard lock(subscription.mutex);
    target = subscription.queue;
  }
  // Never waits: a notification that finds the queue full is dropped.
  if (target) target->Offer(notification);
  if (notification == kTerminate) {
    // The console is going away: the flow's console read would wait until the system ends the
    // process, so it is ended, and the flow takes its end-of-input path (close, status 0).
    EndConsoleInput();
    // Returning would let the system end the process at once; it ends it itself after its grace
    // period unless the flow has finished first.
    for (;;)
      Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void IgnoreBrokenPipes() {}

base::Error SubscribeInterrupts(std::shared_ptr<NotificationQueue> sigChan) {
  {
    Subscription& subscription = TheSubscription();
    std::lock_guard lock(subscription.mutex);
    subscription.queue = std::move(sigChan);
  }
  static std::once_flag installed;
  static DWORD failure = 0;
  std::call_once(installed, [] {
    if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) failure = GetLastError();
  });
  if (failure != 0) {
    return base::Error::Failure("setconsolectrlhandler: " + base::WindowsMessage(failure));
  }
  return {};
}

}  // namespace client
