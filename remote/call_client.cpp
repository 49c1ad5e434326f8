#include "remote/call_client.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace remote {
namespace {

constexpr std::size_t kDefaultQueueCapacity = 10;

// Delivers a completion without waiting; a full queue drops it silently.
void Complete(const std::shared_ptr<PendingCall>& call) {
  call->Done->Offer(call);
}

}  // namespace

// Everything the reader thread touches lives here, owned jointly by the client and the reader, so
// that the reader may outlive the CallClient object. Lock order: reqMutex, then mutex.
struct CallClient::State {
  explicit State(std::unique_ptr<CallCodec> c) : codec(std::move(c)) {}

  void Send(const std::shared_ptr<PendingCall>& call);
  void Input();
  void Stop(base::Error error);
  base::Error Close();

  const std::unique_ptr<CallCodec> codec;

  std::mutex reqMutex;      // held from a call's shutdown test to the end of its write
  remote::Request request;  // guarded by reqMutex; reused for every call

  std::mutex mutex;
  std::uint64_t seq = 0;  // guarded by mutex: the next call's number
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingCall>> pending;  // guarded by mutex
  bool closing = false;   // guarded by mutex: Close has been called
  bool shutdown = false;  // guarded by mutex: the reader has stopped
};

void CallClient::State::Send(const std::shared_ptr<PendingCall>& call) {
  std::lock_guard request_lock(reqMutex);
  std::uint64_t number = 0;
  {
    std::unique_lock lock(mutex);
    if (shutdown || closing) {
      lock.unlock();
      call->Error = base::ShutdownError();
      Complete(call);
      return;
    }
    number = seq++;
    pending[number] = call;
  }
  // From here on a reply may complete the call even before the write returns.
  request.Seq = number;
  request.ServiceMethod = call->ServiceMethod;
  const base::Error error = codec->WriteRequest(request, call->Args);
  if (error.ok()) return;

  std::shared_ptr<PendingCall> unanswered;
  {
    std::lock_guard lock(mutex);
    if (auto entry = pending.find(number); entry != pending.end()) {
      unanswered = std::move(entry->second);
      pending.erase(entry);
    }
  }
  // When a reply already claimed the call, the reply's outcome stands. The number stays used.
  if (unanswered) {
    unanswered->Error = error;
    Complete(unanswered);
  }
}

void CallClient::State::Input() {
  remote::Response response;
  base::Error error;
  while (error.ok()) {
    // Fields at their zero value are absent on the wire and must not keep an earlier reply's. The
    // texts are emptied, not replaced, so that their storage serves the next reply.
    response.ServiceMethod.clear();
    response.Seq = 0;
    response.Error.clear();
    error = codec->ReadResponseHeader(response);
    if (!error.ok()) break;

    std::shared_ptr<PendingCall> call;
    {
      std::lock_guard lock(mutex);
      if (auto entry = pending.find(response.Seq); entry != pending.end()) {
        call = std::move(entry->second);
        pending.erase(entry);
      }
    }

    if (!call || !response.Error.empty()) {
      // No call waits for this reply (or the server failed it): read the body and drop it.
      if (call) call->Error = base::Error::Server(response.Error);
      const base::Error discard = codec->ReadResponseBody(wire::ValueRef{});
      if (!discard.ok()) error = discard.WithPrefix("reading error body: ");
    } else {
      const base::Error body = codec->ReadResponseBody(call->Reply);
      if (!body.ok()) {
        call->Error = body.WithPrefix("reading body ");
        error = body;
      }
    }
    if (call) Complete(call);
  }
  Stop(std::move(error));
}

void CallClient::State::Stop(base::Error error) {
  // With reqMutex held no write is in progress, and none starts once shutdown is set.
  std::lock_guard request_lock(reqMutex);
  std::lock_guard lock(mutex);
  shutdown = true;
  // The stream's own clean end, not an error that wraps one (a stray body that ended early).
  if (error == base::EndOfStream()) {
    error = closing ? base::ShutdownError() : base::UnexpectedEndOfStream();
  }
  for (auto& [number, call] : pending) {
    call->Error = error;
    Complete(call);
  }
  pending.clear();
}

base::Error CallClient::State::Close() {
  {
    std::lock_guard lock(mutex);
    if (closing) return base::ShutdownError();
    closing = true;
  }
  return codec->Close();
}

CallClient::CallClient(std::unique_ptr<CallCodec> codec)
    : state_(std::make_shared<State>(std::move(codec))) {}

CallClient::~CallClient() {
  // Closing wakes the reader, which then fails what is still pending and ends; it keeps the state
  // alive until then. After an explicit Close this does nothing; a failure to close has no one
  // left to hear of it.
  (void)state_->Close();
}

std::unique_ptr<CallClient> CallClient::StartWithCodec(std::unique_ptr<CallCodec> codec) {
  std::unique_ptr<CallClient> client(new CallClient(std::move(codec)));
  try {
    std::thread([state = client->state_] { state->Input(); }).detach();
  } catch (const std::system_error& e) {
    // Without a reader no reply can arrive: the client starts shut down, and every call completes
    // at once with "connection is shut down".
    client->state_->Stop(base::Error::Failure(std::string("remote: reader thread: ") + e.what()));
  }
  return client;
}

std::shared_ptr<PendingCall> CallClient::StartCall(std::string_view service_method,
                                                   wire::ConstValueRef args, wire::ValueRef reply,
                                                   std::shared_ptr<CompletionQueue> done) {
  auto call = std::make_shared<PendingCall>();
  call->ServiceMethod = std::string(service_method);
  call->Args = args;
  call->Reply = reply;
  if (!done) done = std::make_shared<CompletionQueue>(kDefaultQueueCapacity);
  call->Done = std::move(done);
  if (call->Done->capacity() == 0) {
    // A completion could never be delivered into such a queue: refuse the call unwritten.
    call->Error = base::Error::Failure("remote: done channel is unbuffered");
    return call;
  }
  state_->Send(call);
  return call;
}

base::Error CallClient::Call(std::string_view service_method, wire::ConstValueRef args,
                             wire::ValueRef reply) {
  auto done = std::make_shared<CompletionQueue>(1);
  const std::shared_ptr<PendingCall> call = StartCall(service_method, args, reply, done);
  done->Take();
  return call->Error;
}

base::Error CallClient::Close() {
  return state_->Close();
}

}  // namespace remote
