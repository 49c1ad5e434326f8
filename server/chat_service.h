// The service "ChatServer": its two methods over the shared history.
#ifndef TALKERY_SERVER_CHAT_SERVICE_H_
#define TALKERY_SERVER_CHAT_SERVICE_H_

#include <string>
#include <string_view>

#include "server/chat_history.h"
#include "server/limits.h"
#include "shared/error.h"
#include "shared/types.h"

namespace server {

inline constexpr std::string_view kGetHistoryMethod = "ChatServer.GetHistory";
inline constexpr std::string_view kSendMessageMethod = "ChatServer.SendMessage";

class ChatService {
 public:
  // Both are borrowed and must outlive the service.
  ChatService(ChatHistory& history, const Limits& limits) : history_(history), limits_(limits) {}

  void GetHistory(const shared::GetHistoryArgs& args, shared::GetHistoryReply& reply);

  // Posts the message, trimmed of white space at both ends. A post that is empty after trimming
  // (Sender or Content), or longer than the limits, is refused: `reply.Success` stays false and
  // `refusal` says why (without the contents). A post that is accepted but cannot be stored
  // returns the error; the history is then unchanged.
  shared::Error SendMessage(const shared::SendMessageArgs& args, shared::SendMessageReply& reply,
                            std::string& refusal);

 private:
  ChatHistory& history_;
  const Limits& limits_;
};

}  // namespace server

#endif  // TALKERY_SERVER_CHAT_SERVICE_H_
