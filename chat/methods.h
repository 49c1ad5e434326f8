// The methods of the chat service, each declared once: its name on the wire, the record it takes
// and the record it answers with. The client calls them and the server dispatches on them by these
// declarations, so the two can never disagree on a name or a record.
#ifndef TALKERY_CHAT_METHODS_H_
#define TALKERY_CHAT_METHODS_H_

#include <string_view>

#include "chat/records.h"

namespace chat {

template <typename ArgsRecord, typename ReplyRecord>
struct Method {
  using Args = ArgsRecord;
  using Reply = ReplyRecord;
  std::string_view name;  // service, a full stop, method
};

// The whole history, oldest message first.
inline constexpr Method<GetHistoryArgs, GetHistoryReply> kGetHistory{"ChatServer.GetHistory"};
// Posts a message; the reply says whether it was accepted and carries the history after it.
inline constexpr Method<SendMessageArgs, SendMessageReply> kSendMessage{"ChatServer.SendMessage"};

}  // namespace chat

#endif  // TALKERY_CHAT_METHODS_H_
