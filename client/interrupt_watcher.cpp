/*
 * Runs the wait on a detached thread, whose lambda holds its own references to both queues.
 */
#include "client/interrupt_watcher.h"

#include <system_error>
#include <thread>
#include <utility>

namespace client {

bool StartInterruptWatcher(std::shared_ptr<NotificationQueue> sigChan,
                           std::shared_ptr<ExitQueue> exitChan, ConsoleOutput out) {
  try {
    std::thread([sigChan = std::move(sigChan), exitChan = std::move(exitChan), out] {
      sigChan->Take();
      // Comes before the Put, so the message is printed before the flow can see the exit request.
      out.Print("\nShutting down...\n");
      exitChan->Put(true);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace client
