#include "client/interrupt_watcher.h"

#include <utility>

namespace client {

std::thread StartInterruptWatcher(std::shared_ptr<NotificationQueue> sigChan,
                                  std::shared_ptr<ExitQueue> exitChan, ConsoleOutput out) {
  return std::thread([sigChan = std::move(sigChan), exitChan = std::move(exitChan), out] {
    sigChan->Take();
    out.Print("\nShutting down...\n");
    exitChan->Put(true);
  });
}

}  // namespace client
