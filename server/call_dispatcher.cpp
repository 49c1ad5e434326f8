/*
 * Turns the alternating headers and arguments of a stream into Calls. Read uses `header_` to know
 * which comes next: a header is stored and yields no call yet, and the argument after it completes
 * one. The route table picks the function that decodes the argument into the method's own record
 * and sets the call's action.
 */
#include "server/call_dispatcher.h"

#include <string_view>
#include <type_traits>
#include <utility>

#include "base/utf8.h"
#include "chat/methods.h"
#include "server/chat_service.h"
#include "server/logger.h"

namespace server {
namespace {

void AnswerGetHistory(const chat::GetHistoryArgs&, const Limits&, Call& call) {
  call.action = Call::Action::kHistory;
}

void AnswerSendMessage(const chat::SendMessageArgs& args, const Limits& limits, Call& call) {
  // The refusal text doubles as the verdict: an empty one means the post is accepted.
  call.refusal = CheckPost(args, limits, call.post);
  call.action = call.refusal.empty() ? Call::Action::kPost : Call::Action::kRefusedPost;
}

// Reads the argument record of `kMethod` and decides the call with `kAnswer`.
template <const auto& kMethod, auto kAnswer>
base::Error Route(wire::StreamDecoder& decoder, const Limits& limits, Call& call) {
  // `kMethod` is a reference to a const object, so both are stripped before its Args type can be
  // named.
  typename std::remove_cvref_t<decltype(kMethod)>::Args args;
  if (base::Error e = decoder.Decode(args); !e.ok()) return e;
  kAnswer(args, limits, call);
  return {};
}

struct MethodRoute {
  std::string_view name;
  base::Error (*read)(wire::StreamDecoder&, const Limits&, Call&);
};

// The methods of the service, each by its one declaration.
constexpr MethodRoute kRoutes[] = {
    {chat::kGetHistory.name, &Route<chat::kGetHistory, &AnswerGetHistory>},
    {chat::kSendMessage.name, &Route<chat::kSendMessage, &AnswerSendMessage>},
};

// At most `limit` bytes of `text`, cut at the start of a character, with "..." when cut.
std::string CutShort(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = 0;
  while (end < limit) {
    const base::DecodedRune rune = base::DecodeFirstRune(text.substr(end));
    // With a limit of 256, a two-byte character starting at byte 255 would end at 257, so the cut
    // falls at 255. The dots come on top of the limit.
    if (end + rune.size > limit) break;
    end += rune.size;
  }
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace

std::string UnknownMethodText(const std::string& method) {
  return "unknown method \"" + CutShort(method, kMaxEchoedText) + "\"";
}

CallDispatcher::CallDispatcher(wire::ByteSource& calls, const wire::DecoderLimits& decoder_limits,
                               const Limits& limits)
    : limits_(limits), decoder_(calls, decoder_limits) {}

CallDispatcher::~CallDispatcher() = default;

std::string CallDispatcher::CallName() const {
  return last_call_;
}

base::Result<std::optional<Call>> CallDispatcher::Read() {
  if (!header_) {
    remote::Request header;
    if (base::Error e = decoder_.Decode(header); !e.ok()) return e;
    // Built before the header is moved away, and kept apart from it so that CallName still works
    // when the argument fails to decode.
    last_call_ =
        "call " + std::to_string(header.Seq) + " (" + Printable(header.ServiceMethod) + ")";
    header_ = std::move(header);
    return std::optional<Call>();
  }
  Call call;
  call.reply.ServiceMethod = std::move(header_->ServiceMethod);
  call.reply.Seq = header_->Seq;
  // Cleared before the argument is read, so inside_call() is false afterwards even if that read
  // fails.
  header_.reset();
  if (base::Error e = ReadArgument(call); !e.ok()) return e;
  return std::optional<Call>(std::move(call));
}

base::Error CallDispatcher::ReadArgument(Call& call) {
  for (const MethodRoute& route : kRoutes) {
    if (call.reply.ServiceMethod == route.name) return route.read(decoder_, limits_, call);
  }
  // The argument of an unknown method must still be consumed, or the next Read would take it for a
  // header.
  if (base::Error e = decoder_.Skip(); !e.ok()) return e;
  call.action = Call::Action::kUnknownMethod;
  call.reply.Error = UnknownMethodText(call.reply.ServiceMethod);
  return {};
}

}  // namespace server
