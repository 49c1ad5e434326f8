// The dispatcher without a socket: calls as a client encodes them in, what to answer out.
#include "server/call_dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/methods.h"
#include "server/chat_service.h"
#include "server/input_buffer.h"
#include "server_test_support.h"
#include "wire/stream_encoder.h"
#include "wire/vector_sink.h"

namespace {

using server::Call;

class Dispatch : public ::testing::Test {
 protected:
  template <typename Args>
  void Send(std::string_view method, std::uint64_t seq, const Args& args) {
    ASSERT_TRUE(encoder_.Encode(remote::Request{std::string(method), seq}).ok());
    ASSERT_TRUE(encoder_.Encode(args).ok());
    const std::vector<std::uint8_t> bytes = sink_.Take();
    ASSERT_TRUE(in_.Append(bytes).ok());
  }
  // Reads one whole call (two value messages).
  Call Next() {
    auto header = dispatcher_.Read();
    in_.TookValue();
    EXPECT_TRUE(header.ok());
    EXPECT_FALSE(header->has_value());
    EXPECT_TRUE(dispatcher_.inside_call());
    auto call = dispatcher_.Read();
    in_.TookValue();
    EXPECT_TRUE(call.ok()) << call.error().text();
    EXPECT_FALSE(dispatcher_.inside_call());
    return call.ok() && call->has_value() ? **call : Call{};
  }

  server::Limits limits_;
  server::InputBuffer in_{limits_.max_message};
  server::CallDispatcher dispatcher_{in_, server::CallDecoderLimits(limits_), limits_};
  wire::VectorSink sink_;
  wire::StreamEncoder encoder_{sink_};
};

TEST_F(Dispatch, EachMethodByItsDeclaration) {
  Send(chat::kGetHistory.name, 1, chat::GetHistoryArgs{});
  Send(chat::kSendMessage.name, 2, chat::SendMessageArgs{"  ann ", "\thello\n"});
  Send(chat::kSendMessage.name, 3, chat::SendMessageArgs{"ann", "   "});
  Send("ChatServer.Missing", 4, chat::SendMessageArgs{"x", "y"});

  Call history = Next();
  EXPECT_EQ(history.action, Call::Action::kHistory);
  EXPECT_EQ(history.reply.ServiceMethod, chat::kGetHistory.name);
  EXPECT_EQ(history.reply.Seq, 1u);

  Call post = Next();
  EXPECT_EQ(post.action, Call::Action::kPost);
  EXPECT_EQ(post.post, (chat::Message{"ann", "hello"}));

  Call refused = Next();
  EXPECT_EQ(refused.action, Call::Action::kRefusedPost);
  EXPECT_EQ(refused.refusal, "empty content");

  Call unknown = Next();
  EXPECT_EQ(unknown.action, Call::Action::kUnknownMethod);
  EXPECT_EQ(unknown.reply.Error, "unknown method \"ChatServer.Missing\"");
  EXPECT_EQ(unknown.reply.Seq, 4u);
}

// A method name of a megabyte comes back whole in the reply's header, as the framing requires,
// but its error text echoes only the first 256 bytes, cut at a character's start.
TEST_F(Dispatch, AnEchoedNameIsCutShortAtACharacter) {
  std::string name = "xy";
  for (int i = 0; i < 200'000; ++i)
    name += "\xe6\x97\xa5 ";  // a three-byte character and a space
  Send(name, 9, chat::GetHistoryArgs{});
  Call call = Next();
  EXPECT_EQ(call.action, Call::Action::kUnknownMethod);
  EXPECT_EQ(call.reply.ServiceMethod, name);
  // "xy" and 63 groups of four bytes fill 254 bytes; the next character would end at 257.
  EXPECT_EQ(call.reply.Error, "unknown method \"" + name.substr(0, 254) + "...\"");
}

TEST_F(Dispatch, AnArgumentOfTheWrongRecordEndsTheStream) {
  Send(chat::kSendMessage.name, 1, remote::Request{"not a post", 1});
  auto header = dispatcher_.Read();
  in_.TookValue();
  ASSERT_TRUE(header.ok());
  auto body = dispatcher_.Read();
  EXPECT_FALSE(body.ok());
  EXPECT_EQ(dispatcher_.CallName(), "call 1 (ChatServer.SendMessage)");
}

// CheckPost: what a post must be to be kept. Names as long as the client's own line are accepted.
TEST(CheckPost, RefusesEmptyAndOversizedPartsAfterTrimming) {
  const server::Limits limits;
  struct Row {
    std::string sender, content, refusal;
  };
  std::string cjk_name;  // 300 bytes: a hundred CJK characters
  for (int i = 0; i < 100; ++i)
    cjk_name += "\xe6\x97\xa5";
  const std::vector<Row> rows = {
      {"ann", "hi", ""},
      {cjk_name, "hi", ""},
      {std::string(65535, 's'), "hi", ""},
      {" \t", "hi", "empty sender"},
      {"ann", "\n", "empty content"},
      {std::string(65536, 's'), "hi", "sender of 65536 bytes, over the limit of 65535"},
      {"ann", " " + std::string(65536, 'c'), "content of 65536 bytes, over the limit of 65535"},
  };
  for (const Row& row : rows) {
    chat::Message kept;
    EXPECT_EQ(server::CheckPost({row.sender, row.content}, limits, kept), row.refusal)
        << row.sender.size() << " " << row.content.size();
    if (row.refusal.empty()) {
      EXPECT_EQ(kept.Sender, row.sender);
    }
  }
}

}  // namespace
