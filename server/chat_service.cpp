/*
 * Checks a post's two texts, emptiness before length, and stops at the first failure.
 */
#include "server/chat_service.h"

#include <string_view>

#include "base/trim.h"

namespace server {

std::string CheckPost(const chat::SendMessageArgs& args, const Limits& limits,
                      chat::Message& message) {
  const std::string_view sender = base::TrimSpace(args.Sender);
  const std::string_view content = base::TrimSpace(args.Content);
  if (sender.empty()) return "empty sender";
  if (content.empty()) return "empty content";
  // Sizes count bytes after trimming, and the limit itself is allowed: with max_sender 3, " Bob "
  // passes.
  if (sender.size() > limits.max_sender) {
    return "sender of " + std::to_string(sender.size()) + " bytes, over the limit of " +
           std::to_string(limits.max_sender);
  }
  if (content.size() > limits.max_content) {
    return "content of " + std::to_string(content.size()) + " bytes, over the limit of " +
           std::to_string(limits.max_content);
  }
  // Written only once both texts have passed, so a refused post leaves `message` unchanged.
  message.Sender = std::string(sender);
  message.Content = std::string(content);
  return {};
}

}  // namespace server
