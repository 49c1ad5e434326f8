// Taking the console's interrupt and terminate notifications: on POSIX systems the signals SIGINT
// and SIGTERM, on the Windows console its control events.
#ifndef TALKERY_CLIENT_CONSOLE_SIGNALS_H_
#define TALKERY_CLIENT_CONSOLE_SIGNALS_H_

#include <memory>

#include "base/bounded_queue.h"
#include "base/error.h"

namespace client {

// A notification: 2 for interrupt, 15 for terminate (the numbers of SIGINT and SIGTERM).
using NotificationQueue = base::BoundedQueue<int>;

// Makes a write to a pipe or connection whose reader has gone fail like any other write instead
// of ending the process (POSIX: SIGPIPE is ignored; Windows has no such signal).
void IgnoreBrokenPipes();

// From this call on, for the rest of the process's life, SIGINT and SIGTERM no longer end the
// process by themselves: each one that arrives is offered to `sigChan` without waiting, and
// dropped when `sigChan` is full. A signal that arrives while one of the same number is still
// being handed over may be merged with it. Signals are process-wide, so there is one subscription
// per process: a later call hands the notifications to its own queue instead.
//
// POSIX: the signal handler only writes the signal's number to a pipe; a delivery thread of its
// own (never joined) reads the pipe and offers to the queue. A blocking system call that the
// handler interrupts fails with EINTR and must be made again by its caller.
//
// Windows: a console control handler maps each event by NotificationForConsoleEvent (Ctrl+C and
// Ctrl+Break to interrupt; closing the console, log-off and shutdown to terminate) and offers the
// notification from the system's own handler thread; any other event is left to the system. After
// a terminate the handler ends the console input (EndConsoleInput), so that a flow waiting for a
// line takes its end-of-input path, and never returns to the system, so the process runs on until
// the flow ends it or the system does after its grace period. The system delivers log-off and
// shutdown only to programs in a service's session (an interactive program is ended by the
// system instead); there a log-off of any user is a terminate.
//
// Fails, with the system's message, only if the handling cannot be set up; the previous handling
// then stays in place.
base::Error SubscribeInterrupts(std::shared_ptr<NotificationQueue> sigChan);

}  // namespace client

#endif  // TALKERY_CLIENT_CONSOLE_SIGNALS_H_
