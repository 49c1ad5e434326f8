// The service "ChatServer": its two methods over the shared history.
#ifndef TALKERY_SERVER_CHAT_SERVICE_H_
#define TALKERY_SERVER_CHAT_SERVICE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "chat/methods.h"
#include "server/chat_history.h"
#include "server/limits.h"

namespace server {

class ChatService {
 public:
  // Both are borrowed and must outlive the service.
  ChatService(ChatHistory& history, const Limits& limits) : history_(history), limits_(limits) {}

  void GetHistory(const chat::GetHistoryArgs& args, chat::GetHistoryReply& reply);

  // Posts the message, trimmed of white space at both ends. A post that is empty after trimming
  // (Sender or Content), or longer than the limits, is refused: `reply.Success` stays false and
  // `refusal` says why (without the contents). A post that is accepted but cannot be stored
  // returns the error; the history is then unchanged.
  base::Error SendMessage(const chat::SendMessageArgs& args, chat::SendMessageReply& reply,
                          std::string& refusal);

 private:
  ChatHistory& history_;
  const Limits& limits_;
};

}  // namespace server

#endif  // TALKERY_SERVER_CHAT_SERVICE_H_
