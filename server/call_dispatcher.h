// CallDispatcher: what each call a client sends asks of the server, without any I/O.
//
// A call is two value messages on the connection's stream: a Request header, then the argument
// record of the method it names. The dispatcher reads them one at a time from a source that holds
// whole messages (the connection's InputBuffer), looks the method up in the table of the chat
// service's methods, reads the argument into that method's record, and says what to answer:
// a reply it can make at once (a refused post, an unknown method), the history, or a post to
// store. Nothing of a call is kept once it has been handed out: the header lives in the Call.
#ifndef TALKERY_SERVER_CALL_DISPATCHER_H_
#define TALKERY_SERVER_CALL_DISPATCHER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "chat/records.h"
#include "remote/call_headers.h"
#include "server/limits.h"
#include "wire/byte_io.h"
#include "wire/decoder_limits.h"
#include "wire/stream_decoder.h"

namespace server {

// Most bytes of a client's own text (a method name) echoed in an error text of a reply: a peer
// that sends a name of a megabyte does not get a second megabyte back, nor make the server hold
// one. The reply's header still carries the ServiceMethod the call sent.
inline constexpr std::size_t kMaxEchoedText = 256;

// One call read whole, and what it asks for.
struct Call {
  enum class Action : std::uint8_t {
    kUnknownMethod,  // answer with `reply.Error` and an empty record
    kRefusedPost,    // answer with a SendMessageReply that says "not accepted"
    kHistory,        // answer with the current history
    kPost,           // store `post`, then answer with the history after it
  };
  Action action = Action::kUnknownMethod;
  remote::Response reply;  // the reply's header: the call's ServiceMethod and Seq
  chat::Message post;      // kPost: the message, trimmed
  std::string refusal;     // kRefusedPost: why, for the log (never the contents)
};

class CallDispatcher {
 public:
  // `calls` must hand out whole messages only and outlive the dispatcher.
  CallDispatcher(wire::ByteSource& calls, const wire::DecoderLimits& decoder_limits,
                 const Limits& limits);
  ~CallDispatcher();
  CallDispatcher(const CallDispatcher&) = delete;
  CallDispatcher& operator=(const CallDispatcher&) = delete;

  // Reads the next value message (with the definitions before it), which must be whole in the
  // source: a header, after which nothing is returned until its argument has been read, or the
  // argument that completes a call. Fails when either cannot be read; the stream cannot go on.
  base::Result<std::optional<Call>> Read();

  // Whether a header has been read and its argument not yet.
  bool inside_call() const { return header_.has_value(); }
  // The call whose argument is awaited or failed, for the log: "call 7 (Chat...)".
  std::string CallName() const;

 private:
  base::Error ReadArgument(Call& call);

  const Limits& limits_;
  wire::StreamDecoder decoder_;
  std::optional<remote::Request> header_;
  std::string last_call_;  // CallName of the last header, kept short
};

// The error text answering a call of a method that does not exist; the name is cut short.
std::string UnknownMethodText(const std::string& method);

}  // namespace server

#endif  // TALKERY_SERVER_CALL_DISPATCHER_H_
