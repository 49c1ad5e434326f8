// The history replies put together from shared pieces are byte for byte what the encoder writes
// for the same records, whatever the history's length, its empty fields, and the chunks its
// messages fell into as the history turned over; and a hold charges the chunks that versions
// share once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chat/records.h"
#include "server/byte_budget.h"
#include "server/chat_history.h"
#include "server/logger.h"
#include "server/reply_writer.h"
#include "wire/stream_encoder.h"
#include "wire/vector_sink.h"

namespace {

using server::ReplyKind;

// What the writer gathers for the reply of `kind` to call 7 carrying the current history.
std::vector<std::uint8_t> Assembled(server::ChatHistory& history, ReplyKind kind) {
  server::ByteBudget budget(1 << 30);
  std::optional<server::ReplyHold> hold = server::ReplyHold::Try(history.Current(), kind, budget);
  EXPECT_TRUE(hold.has_value());
  server::ReplyWriter writer;
  EXPECT_TRUE(writer.AddShared({"ChatServer.M", 7, ""}, std::move(*hold)).ok());
  std::vector<std::uint8_t> bytes;
  for (const auto& piece : writer.Pieces())
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  return bytes;
}

// What an encoder writes for the same header and records, on a new stream.
std::vector<std::uint8_t> Encoded(const std::vector<chat::Message>& messages, ReplyKind kind) {
  wire::VectorSink sink;
  wire::StreamEncoder encoder(sink);
  EXPECT_TRUE(encoder.Encode(remote::Response{"ChatServer.M", 7, ""}).ok());
  const base::Error e = kind == ReplyKind::kHistory
                            ? encoder.Encode(chat::GetHistoryReply{messages})
                            : encoder.Encode(chat::SendMessageReply{true, messages});
  EXPECT_TRUE(e.ok());
  return sink.Take();
}

void ExpectSameBytes(server::ChatHistory& history, const std::string& what) {
  const std::vector<chat::Message> messages = history.Current()->Copy();
  for (ReplyKind kind : {ReplyKind::kHistory, ReplyKind::kPosted}) {
    EXPECT_EQ(Assembled(history, kind), Encoded(messages, kind))
        << what << (kind == ReplyKind::kHistory ? ", GetHistoryReply" : ", SendMessageReply");
  }
}

std::vector<chat::Message> Numbered(std::size_t n) {
  std::vector<chat::Message> messages;
  for (std::size_t i = 0; i < n; ++i)
    messages.push_back({"sender" + std::to_string(i % 10), std::string(64, 'a' + i % 26)});
  return messages;
}

TEST(HistoryReply, IsTheEncodersBytesForEveryShapeOfHistory) {
  server::Logger log([](std::string_view) {});
  const struct {
    const char* name;
    std::vector<chat::Message> messages;
  } cases[] = {
      {"empty", {}},
      {"one", Numbered(1)},
      {"two", Numbered(2)},
      {"1000", Numbered(1000)},
      {"empty sender", {{"", "text"}}},
      {"empty content", {{"ann", ""}, {"bob", "hi"}}},
      {"all empty", {{"ann", "hi"}, {"", ""}}},
      {"only empty", {{"", ""}, {"", ""}, {"", ""}}},
      // Counts and lengths past one byte: 128 messages, a 200-byte text.
      {"long forms", Numbered(128)},
      {"long text", {{std::string(200, 's'), std::string(70000, 'c')}}},
  };
  for (const auto& c : cases) {
    server::ChatHistory history(2000, c.messages, log);
    ExpectSameBytes(history, c.name);
  }
}

TEST(HistoryReply, IsTheEncodersBytesAsTheHistoryTurnsOverItsChunks) {
  server::Logger log([](std::string_view) {});
  server::ChatHistory history(300, {}, log);
  server::ByteBudget budget(std::size_t{1} << 30);
  // Messages of varying sizes, one larger than a chunk and many empty: the history fills chunks,
  // starts new ones early and drops them from the front.
  for (std::size_t i = 0; i < 3000; ++i) {
    chat::Message m{"s" + std::to_string(i), std::string(i % 7 == 0 ? 0 : i % 300, 'x')};
    if (i == 1500) m.Content.assign(server::kHistoryChunkBytes + 1000, 'L');
    if (i % 11 == 0) m = {};
    bool posted = false;
    history.Post(m, budget, [&](base::Result<std::optional<server::ReplyHold>> outcome) {
      posted = outcome.ok() && outcome->has_value();
    });
    ASSERT_TRUE(posted) << i;
    if (i % 97 == 0 || (i >= 1495 && i <= 1505) || i >= 2990) {
      ExpectSameBytes(history, "after post " + std::to_string(i));
      ASSERT_EQ(history.Current()->size(), std::min<std::size_t>(i + 1, 300));
    }
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(HistoryReply, HoldsOfVersionsThatShareChunksChargeThemOnce) {
  server::Logger log([](std::string_view) {});
  server::ChatHistory history(1000, Numbered(1000), log);
  server::ByteBudget budget(std::size_t{1} << 30);
  auto first = server::ReplyHold::Try(history.Current(), ReplyKind::kHistory, budget);
  ASSERT_TRUE(first.has_value());
  const std::size_t one = budget.used();
  EXPECT_GE(one, history.Current()->encoded_bytes());
  // The other kind of the same version, and the next version, keep no more chunks than those.
  auto other = server::ReplyHold::Try(history.Current(), ReplyKind::kPosted, budget);
  std::optional<server::ReplyHold> next;
  history.Post({"ann", "hi"}, budget, [&](base::Result<std::optional<server::ReplyHold>> r) {
    ASSERT_TRUE(r.ok());
    next = std::move(*r);
  });
  ASSERT_TRUE(next.has_value());
  EXPECT_LE(budget.used(), one + server::kHistoryChunkBytes * 2);
  // What it held is given back when the last hold of each part goes, whatever the order.
  first.reset();
  EXPECT_GT(budget.used(), 0u);
  next.reset();
  EXPECT_GT(budget.used(), 0u);
  other.reset();
  EXPECT_EQ(budget.used(), 0u);
  // A budget without room for a version's chunks has no hold for it.
  server::ByteBudget small(1000);
  ASSERT_TRUE(small.TryCharge(1));
  EXPECT_FALSE(server::ReplyHold::Try(history.Current(), ReplyKind::kHistory, small).has_value());
  EXPECT_EQ(small.used(), 1u);
}

}  // namespace
