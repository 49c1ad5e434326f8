// CallCodec: how a call client writes calls and reads replies on one connection.
//
// The call client knows nothing of the byte format; it reaches the connection only through these
// four operations. StreamCallCodec (remote/stream_call_codec.h) implements them over TCP in the
// wire encoding; tests implement them with fakes.
#ifndef TALKERY_REMOTE_CALL_CODEC_H_
#define TALKERY_REMOTE_CALL_CODEC_H_

#include "base/error.h"
#include "remote/call_headers.h"
#include "wire/value.h"

namespace remote {

class CallCodec {
 public:
  virtual ~CallCodec() = default;

  // Writes one call: the header, then the argument record, and makes both leave the process before
  // returning success. Called only by one thread at a time (the client's request lock).
  virtual base::Error WriteRequest(const remote::Request& header, wire::ConstValueRef args) = 0;

  // Reads the next reply header into `header`, which the caller has reset to all-empty. Returns
  // base::EndOfStream() when the stream ended cleanly before the next message,
  // base::UnexpectedEndOfStream() when it ended inside one, any other failure unchanged.
  // Called by the reader thread only.
  virtual base::Error ReadResponseHeader(remote::Response& header) = 0;

  // Reads the reply body that follows a header into `reply`; an empty reference reads and discards
  // the body. Called by the reader thread only, right after a successful ReadResponseHeader.
  virtual base::Error ReadResponseBody(wire::ValueRef reply) = 0;

  // Closes the connection; a read in progress, or any later read, then fails. May be called from
  // any thread while the reader thread is blocked in a read.
  virtual base::Error Close() = 0;
};

}  // namespace remote

#endif  // TALKERY_REMOTE_CALL_CODEC_H_
