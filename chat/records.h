// The records exchanged with the chat server: the arguments and replies of its methods.
//
// Record and field names are also their names on the wire; the order of the fields is the order
// in which they are numbered on the wire. A newly made record has every field at its zero value.
// The records keep the package qualifier "shared" in their type texts: it travels on the wire in
// the name of a list of messages ("[]shared.Message"), so a peer expects exactly that.
#ifndef TALKERY_CHAT_RECORDS_H_
#define TALKERY_CHAT_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "wire/record.h"

namespace chat {

// One entry of the chat history: who wrote it and what.
struct Message {
  std::string Sender;
  std::string Content;
  friend bool operator==(const Message&, const Message&) = default;
};
WIRE_RECORD(shared, Message, Sender, Content);

// The argument of "ChatServer.SendMessage": the message to post.
struct SendMessageArgs {
  std::string Sender;
  std::string Content;
  friend bool operator==(const SendMessageArgs&, const SendMessageArgs&) = default;
};
WIRE_RECORD(shared, SendMessageArgs, Sender, Content);

// The reply of "ChatServer.SendMessage": whether the post was accepted, and the history after it.
struct SendMessageReply {
  bool Success = false;
  std::vector<Message> History;
};
WIRE_RECORD(shared, SendMessageReply, Success, History);

// The argument of "ChatServer.GetHistory"; it has no fields.
struct GetHistoryArgs {};
WIRE_RECORD(shared, GetHistoryArgs);

// The reply of "ChatServer.GetHistory": the whole history.
struct GetHistoryReply {
  std::vector<Message> History;
};
WIRE_RECORD(shared, GetHistoryReply, History);

}  // namespace chat

#endif  // TALKERY_CHAT_RECORDS_H_
