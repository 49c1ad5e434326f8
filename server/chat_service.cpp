#include "server/chat_service.h"

#include <utility>

#include "base/trim.h"

namespace server {

void ChatService::GetHistory(const chat::GetHistoryArgs&, chat::GetHistoryReply& reply) {
  reply.History = history_.Snapshot();
}

base::Error ChatService::SendMessage(const chat::SendMessageArgs& args,
                                     chat::SendMessageReply& reply, std::string& refusal) {
  const std::string_view sender = base::TrimSpace(args.Sender);
  const std::string_view content = base::TrimSpace(args.Content);
  reply.Success = false;
  if (sender.empty()) {
    refusal = "empty sender";
  } else if (content.empty()) {
    refusal = "empty content";
  } else if (sender.size() > limits_.max_sender) {
    refusal = "sender of " + std::to_string(sender.size()) + " bytes, over the limit of " +
              std::to_string(limits_.max_sender);
  } else if (content.size() > limits_.max_content) {
    refusal = "content of " + std::to_string(content.size()) + " bytes, over the limit of " +
              std::to_string(limits_.max_content);
  }
  if (!refusal.empty()) return {};
  base::Result<std::vector<chat::Message>> after =
      history_.Post(chat::Message{std::string(sender), std::string(content)});
  if (!after.ok()) return after.error();
  reply.Success = true;
  reply.History = std::move(after).value();
  return {};
}

}  // namespace server
