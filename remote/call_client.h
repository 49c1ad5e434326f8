// CallClient: numbered remote calls over one connection.
//
// A caller names a method ("ChatServer.GetHistory"), hands over an argument record and a reply
// record, and later receives the completed PendingCall: the reply record filled from the server's
// answer, or an error. Calls are numbered 0, 1, 2 ... per connection and may be outstanding
// together; one reader thread reads every reply and pairs it with its call by number.
#ifndef TALKERY_REMOTE_CALL_CLIENT_H_
#define TALKERY_REMOTE_CALL_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/result.h"
#include "remote/call_codec.h"
#include "wire/value.h"

namespace remote {

struct PendingCall;
using CompletionQueue = base::BoundedQueue<std::shared_ptr<PendingCall>>;

// One call. The caller owns it; the client keeps a reference until the call completes. A completed
// call waiting in its queue and that queue hold each other: take every completion, or a call and
// its queue both abandoned by the caller stay allocated.
struct PendingCall {
  std::string ServiceMethod;
  wire::ConstValueRef Args;
  wire::ValueRef Reply;  // written only by the reader thread, only while the call is pending
  base::Error Error;     // still ok after completion means success
  std::shared_ptr<CompletionQueue> Done;
};

class CallClient {
 public:
  // Opens a TCP connection to `address` ("host:port") on `network` ("tcp") and starts a client
  // over it. The error text is the connection's, unchanged.
  static base::Result<std::unique_ptr<CallClient>> Connect(std::string_view network,
                                                           std::string_view address);

  // A client over `codec`, with its reader thread started. Writes nothing.
  static std::unique_ptr<CallClient> StartWithCodec(std::unique_ptr<CallCodec> codec);

  // Closes the client if Close has not been called. The reader thread is not waited for; it ends
  // on its own once its read fails, and may outlive the client safely.
  ~CallClient();
  CallClient(const CallClient&) = delete;
  CallClient& operator=(const CallClient&) = delete;

  // Starts a call and returns it once it has been written (or has failed). Without `done` the call
  // gets a new queue of capacity 10. Several calls may share one queue; a completion that finds
  // its queue full is dropped (the call's Error is still set). The reply record is written only
  // while the call is pending and may be read once its completion has been taken from the queue.
  // A call started after Close or after the reader stopped completes at once with
  // "connection is shut down", unnumbered and unwritten. A queue of capacity 0 is a programming
  // error: the call is returned at once with Error "remote: done channel is unbuffered" and is
  // neither numbered, written nor delivered to the queue.
  std::shared_ptr<PendingCall> StartCall(std::string_view service_method, wire::ConstValueRef args,
                                         wire::ValueRef reply,
                                         std::shared_ptr<CompletionQueue> done = nullptr);

  // Makes one call and waits, without time limit, for its completion. Returns the call's error.
  base::Error Call(std::string_view service_method, wire::ConstValueRef args, wire::ValueRef reply);

  template <typename Args, typename Reply>
  base::Error Call(std::string_view service_method, const Args& args, Reply& reply) {
    return Call(service_method, wire::ConstRef(args), wire::Ref(reply));
  }

  // Closes the connection: the first call returns the codec's result, every later call
  // ShutdownError. Does not wait for the reader thread; the reader's read then fails and the
  // reader completes every pending call with that failure.
  base::Error Close();

 private:
  explicit CallClient(std::unique_ptr<CallCodec> codec);
  // The codec, reqMutex, request, mutex, seq, pending, closing and shutdown, shared with the
  // reader thread.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace remote

#endif  // TALKERY_REMOTE_CALL_CLIENT_H_
