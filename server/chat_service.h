// The service "ChatServer": what its methods accept.
#ifndef TALKERY_SERVER_CHAT_SERVICE_H_
#define TALKERY_SERVER_CHAT_SERVICE_H_

#include <string>

#include "chat/methods.h"
#include "server/limits.h"

namespace server {

// Checks a post: trimmed of white space at both ends, neither Sender nor Content may be empty or
// longer than the limits. Returns why it is refused (without the contents), or nothing and the
// trimmed message in `message`.
std::string CheckPost(const chat::SendMessageArgs& args, const Limits& limits,
                      chat::Message& message);

}  // namespace server

#endif  // TALKERY_SERVER_CHAT_SERVICE_H_
