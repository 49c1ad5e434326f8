// Taking the console's interrupt (SIGINT) and terminate (SIGTERM) notifications.
#ifndef TALKERY_CLIENT_CONSOLE_SIGNALS_H_
#define TALKERY_CLIENT_CONSOLE_SIGNALS_H_

#include <memory>

#include "base/bounded_queue.h"
#include "base/error.h"

namespace client {

// A notification: the number of the signal that carried it (SIGINT or SIGTERM).
using NotificationQueue = base::BoundedQueue<int>;

// From this call on, for the rest of the process's life, SIGINT and SIGTERM no longer end the
// process by themselves: each one that arrives is offered to `sigChan` without waiting, and
// dropped when `sigChan` is full. A signal that arrives while one of the same number is still
// being handed over may be merged with it. Signals are process-wide, so there is one subscription
// per process: a later call hands the notifications to its own queue instead.
//
// The signal handler only writes the signal's number to a pipe; a delivery thread of its own
// (never joined) reads the pipe and offers to the queue. A blocking system call that the handler
// interrupts fails with EINTR and must be made again by its caller. Fails, with the system's
// message, only if the pipe, the thread or the handlers cannot be set up; the signals' previous
// handling then stays in place.
base::Error SubscribeInterrupts(std::shared_ptr<NotificationQueue> sigChan);

}  // namespace client

#endif  // TALKERY_CLIENT_CONSOLE_SIGNALS_H_
