/*
 * Runs the conversation on one client connection: a loop decodes a call header, picks the handler
 * by method name, decodes the argument record, asks the chat service, and sends header and reply
 * record together. Decoder and encoder live as long as the connection, so each call continues the
 * same two streams. Every step reports back through a string: empty means the loop goes on,
 * anything else is the reason the connection ends. That is why each call's body must be consumed,
 * even when the method is unknown.
 */
#include "server/session.h"

#include <cstdint>
#include <span>
#include <vector>

#include "chat/records.h"
#include "remote/call_headers.h"
#include "server/framed_source.h"
#include "wire/record.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"

namespace server {

// The body that follows a reply header carrying an error: a record without fields.
struct NoReply {};
// Describes the empty struct to the wire library, so that Encode accepts it like any other body.
WIRE_RECORD(server, NoReply);

namespace {

// Collects one reply so that it leaves in a single write.
class ReplyBuffer final : public wire::ByteSink {
 public:
  // Appends to memory and reports every byte as written, so encoding never waits for the client.
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {bytes.size(), {}};
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // clear() keeps the vector's capacity, which suits ordinary replies. Above 1 MiB the buffer is
  // swapped with an empty temporary instead, whose destruction releases the memory; otherwise one
  // long history reply would occupy it until the client leaves.
  void Clear() {
    constexpr std::size_t kKeep = 1 << 20;  // a past large reply's memory is given back
    if (bytes_.capacity() > kKeep) {
      std::vector<std::uint8_t>().swap(bytes_);
    } else {
      bytes_.clear();
    }
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Session {
 public:
  Session(PeerSocket& socket, ChatService& service, const Limits& limits, Logger& log)
      : socket_(socket),
        service_(service),
        limits_(limits),
        log_(log),
        source_(socket, limits.max_message),
        decoder_(source_),
        encoder_(buffer_) {}

  // Loops until a call or its answer yields a reason to end, and returns that reason. The deadline
  // set at the top covers header and body together, because Answer decodes the body without
  // setting a new one; a client that sends nothing for that long is dropped as well.
  std::string Run() {
    for (;;) {
      // The whole call has to arrive within the idle time-out.
      socket_.set_deadline(PeerSocket::Clock::now() + limits_.idle_timeout);
      remote::Request request;
      base::Error error = decoder_.Decode(request);
      if (!error.ok()) {
        // End of stream is tested before stopping(), so a client that left between calls is
        // reported as such even during a shutdown.
        if (error.Is(base::Error::Code::kEndOfStream)) return "closed by the client";
        if (socket_.stopping()) return "server is stopping";
        return "unreadable call: " + error.text();
      }
      std::string ending = Answer(request);
      if (!ending.empty()) return ending;
    }
  }

 private:
  std::string CallName(const remote::Request& request) const {
    return "call " + std::to_string(request.Seq) + " (" + Printable(request.ServiceMethod) + ")";
  }

  // Reads the call's body and answers it; returns why the connection must end, or nothing.
  std::string Answer(const remote::Request& request) {
    remote::Response response;
    response.ServiceMethod = request.ServiceMethod;
    response.Seq = request.Seq;
    base::Error error;
    // The argument type depends on the method name, so the name must be matched before the body
    // can be decoded.
    if (request.ServiceMethod == chat::kGetHistory.name) {
      chat::GetHistoryArgs args;
      if (error = decoder_.Decode(args); !error.ok()) return UnreadableBody(request, error);
      chat::GetHistoryReply reply;
      service_.GetHistory(args, reply);
      return Reply(request, response, reply);
    }
    if (request.ServiceMethod == chat::kSendMessage.name) {
      chat::SendMessageArgs args;
      if (error = decoder_.Decode(args); !error.ok()) return UnreadableBody(request, error);
      chat::SendMessageReply reply;
      std::string refusal;
      error = service_.SendMessage(args, reply, refusal);
      // A refusal is only logged here. If the service returned no error, the reply it filled in
      // still goes to the client.
      if (!refusal.empty()) Log(CallName(request) + ": post refused: " + refusal);
      if (!error.ok()) {
        Log(CallName(request) + ": post not stored: " + error.text());
        // The client gets a fixed text; the detailed error stays in the log.
        response.Error = "the message could not be stored";
        return Reply(request, response, NoReply{});
      }
      return Reply(request, response, reply);
    }
    // The unread body has to be passed over, or the next Decode would take it for a request
    // header.
    if (error = decoder_.Skip(); !error.ok()) return UnreadableBody(request, error);
    Log(CallName(request) + ": unknown method");
    response.Error = "unknown method \"" + request.ServiceMethod + "\"";
    return Reply(request, response, NoReply{});
  }

  // Also reached when the client leaves between a header and its body, since the call was already
  // begun.
  std::string UnreadableBody(const remote::Request& request, const base::Error& error) {
    if (socket_.stopping()) return "server is stopping";
    return "unreadable body of " + CallName(request) + ": " + error.text();
  }

  template <typename Body>
  std::string Reply(const remote::Request& request, const remote::Response& response,
                    const Body& body) {
    // Both records are encoded before the socket is touched, so a failed encoding sends nothing of
    // this reply. The write then gets a fresh deadline, independent of the time spent reading the
    // call and in the service.
    buffer_.Clear();
    base::Error error = encoder_.Encode(response);
    if (error.ok()) error = encoder_.Encode(body);
    if (!error.ok()) return "cannot encode the reply to " + CallName(request) + ": " + error.text();
    socket_.set_deadline(PeerSocket::Clock::now() + limits_.idle_timeout);
    wire::IoResult written = socket_.Write(buffer_.bytes());
    if (!written.error.ok()) {
      return "cannot write the reply to " + CallName(request) + ": " + written.error.text();
    }
    return {};
  }

  void Log(const std::string& text) { log_.Log(socket_.peer() + ": " + text); }

  PeerSocket& socket_;
  ChatService& service_;
  const Limits& limits_;
  Logger& log_;
  // Members are initialised in declaration order: source_ must precede decoder_ and buffer_ must
  // precede encoder_, which are constructed from them.
  FramedSource source_;
  wire::StreamDecoder decoder_;
  ReplyBuffer buffer_;
  wire::StreamEncoder encoder_;
};

}  // namespace

std::string ServeConnection(PeerSocket& socket, ChatService& service, const Limits& limits,
                            Logger& log) {
  Session session(socket, service, limits, log);
  return session.Run();
}

}  // namespace server
