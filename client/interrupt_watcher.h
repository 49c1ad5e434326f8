// The interrupt watcher: turns the first console notification into a request to end the run.
#ifndef TALKERY_CLIENT_INTERRUPT_WATCHER_H_
#define TALKERY_CLIENT_INTERRUPT_WATCHER_H_

#include <memory>
#include <thread>

#include "base/bounded_queue.h"
#include "client/console_output.h"
#include "client/console_signals.h"

namespace client {

// The queue through which the watcher asks the flow to end the run.
using ExitQueue = base::BoundedQueue<bool>;

// Starts a thread that waits, without time limit, for one notification on `sigChan` (of either
// kind), prints "\nShutting down...\n" on `out`, puts true into `exitChan` and ends. It handles one
// notification only. The thread shares both queues, so they stay alive while it runs; `exitChan`
// must have room for the one element (nothing else puts into it).
// Returns false, with nothing started, if the system has no thread to spare.
bool StartInterruptWatcher(std::shared_ptr<NotificationQueue> sigChan,
                           std::shared_ptr<ExitQueue> exitChan, ConsoleOutput out);

}  // namespace client

#endif  // TALKERY_CLIENT_INTERRUPT_WATCHER_H_
