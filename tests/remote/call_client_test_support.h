// Helpers shared by the call client tests.
#ifndef TALKERY_TESTS_REMOTE_CALL_CLIENT_TEST_SUPPORT_H_
#define TALKERY_TESTS_REMOTE_CALL_CLIENT_TEST_SUPPORT_H_

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "chat/records.h"
#include "remote/call_client.h"
#include "wire/value.h"

namespace remote::testing {

// Takes the next completion, giving up after `limit` (a hang becomes a failure, not a stuck test).
inline std::shared_ptr<PendingCall> Await(
    CompletionQueue& queue, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto call = queue.Poll()) return *call;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

// A body filler that sets a SendMessageReply's history to one message.
inline auto ReplyWith(std::string sender, std::string content) {
  return [sender = std::move(sender), content = std::move(content)](wire::ValueRef reply) {
    if (reply.type != &wire::LocalTypeOf<chat::SendMessageReply>()) return;
    auto& record = *static_cast<chat::SendMessageReply*>(reply.value);
    record.Success = true;
    record.History = {chat::Message{sender, content}};
  };
}

}  // namespace remote::testing

#endif  // TALKERY_TESTS_REMOTE_CALL_CLIENT_TEST_SUPPORT_H_
