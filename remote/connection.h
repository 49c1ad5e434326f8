// Connection: a byte stream to a peer that can be read, written and closed.
//
// The call framing reads replies from a Connection on the reader thread and writes calls to it on
// the callers' threads. A Connection therefore allows one Read and one Write in progress at the
// same time, and Close from any thread, also while a Read or Write is blocked: the blocked
// operation then fails, and so does every later one.
#ifndef TALKERY_REMOTE_CONNECTION_H_
#define TALKERY_REMOTE_CONNECTION_H_

#include "base/error.h"
#include "wire/byte_io.h"

namespace remote {

class Connection : public wire::ByteSink, public wire::ByteSource {
 public:
  // Closes the connection and returns the result of closing it. Reads and writes in progress, and
  // all later ones, fail.
  virtual base::Error Close() = 0;
};

}  // namespace remote

#endif  // TALKERY_REMOTE_CONNECTION_H_
