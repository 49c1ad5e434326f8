#include "server/chat_service.h"

#include <utility>

namespace server {

std::string_view TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

void ChatService::GetHistory(const shared::GetHistoryArgs&, shared::GetHistoryReply& reply) {
  reply.History = history_.Snapshot();
}

shared::Error ChatService::SendMessage(const shared::SendMessageArgs& args,
                                       shared::SendMessageReply& reply, std::string& refusal) {
  const std::string_view sender = TrimWhiteSpace(args.Sender);
  const std::string_view content = TrimWhiteSpace(args.Content);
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
  shared::Result<std::vector<shared::Message>> after =
      history_.Post(shared::Message{std::string(sender), std::string(content)});
  if (!after.ok()) return after.error();
  reply.Success = true;
  reply.History = std::move(after).value();
  return {};
}

}  // namespace server
