// The records exchanged with the chat server, and the call and reply headers that frame them.
//
// Record and field names are also their names on the wire; the order of the fields is the order
// in which they are numbered on the wire. A newly made record has every field at its zero value.
#ifndef TALKERY_SHARED_TYPES_H_
#define TALKERY_SHARED_TYPES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "wire/record.h"

namespace shared {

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

// The header written ahead of every call's argument record.
struct Request {
  std::string ServiceMethod;  // service, a full stop, method: "ChatServer.GetHistory"
  std::uint64_t Seq = 0;      // the call's number on its connection
};
WIRE_RECORD(shared, Request, ServiceMethod, Seq);

// The header read ahead of every reply body.
struct Response {
  std::string ServiceMethod;
  std::uint64_t Seq = 0;
  std::string Error;  // empty on success; otherwise the server's text
};
WIRE_RECORD(shared, Response, ServiceMethod, Seq, Error);

}  // namespace shared

#endif  // TALKERY_SHARED_TYPES_H_
