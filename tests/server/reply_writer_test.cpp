// The reply writer without a socket: the pieces it gathers read back as the replies added, a
// shared history reply is preceded by the definitions the stream still needs, and the memory a
// large reply took is given back once it has been written.
#include "server/reply_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "server/byte_budget.h"
#include "server/chat_history.h"
#include "server/logger.h"
#include "server_test_support.h"
#include "wire/span_source.h"
#include "wire/stream_decoder.h"

namespace {

struct NoFields {};
WIRE_RECORD(writertest, NoFields);

// Lays the pieces end to end, as one gathered write would send them. It does not clear the writer,
// so the holds stay in place.
std::string Join(server::ReplyWriter& writer) {
  std::string bytes;
  for (const auto& piece : writer.Pieces())
    bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  return bytes;
}

TEST(ReplyWriter, PiecesReadBackAsTheRepliesInOrder) {
  server::Logger log([](std::string_view) {});
  // Bob's empty content checks that an empty field survives the round trip, as "bob:".
  server::ChatHistory history(10, {{"ann", "hi"}, {"bob", ""}}, log);
  server::ByteBudget budget(1 << 20);
  auto hold = server::ReplyHold::Try(history.Current(), server::ReplyKind::kHistory, budget);
  ASSERT_TRUE(hold.has_value());

  server::ReplyWriter writer;
  EXPECT_TRUE(writer.empty());
  // A local reply goes first, so the first shared one joins a stream already in use, and the
  // second follows when the history definitions have been sent.
  ASSERT_TRUE(writer.AddLocal({"A.B", 1, "unknown"}, wire::ConstRef(NoFields{})).ok());
  auto hold2 = *server::ReplyHold::Try(history.Current(), server::ReplyKind::kHistory, budget);
  ASSERT_TRUE(writer.AddShared({"ChatServer.GetHistory", 2, ""}, std::move(*hold)).ok());
  ASSERT_TRUE(writer.AddShared({"ChatServer.GetHistory", 3, ""}, std::move(hold2)).ok());
  EXPECT_FALSE(writer.empty());
  // Both replies share one encoded history, yet it counts once for each: an encoding of 50 bytes
  // would give 100.
  EXPECT_EQ(writer.shared_bytes(), 2 * history.Current()->encoded_bytes());

  const std::string stream = Join(writer);
  wire::SpanSource source(servertest::Bytes(stream));
  // One decoder reads the whole stream, since it must remember definitions from earlier replies to
  // read later ones.
  wire::StreamDecoder decoder(source);
  remote::Response header;
  NoFields none;
  ASSERT_TRUE(decoder.Decode(header).ok());
  EXPECT_EQ(header.Error, "unknown");
  ASSERT_TRUE(decoder.Decode(none).ok());
  for (std::uint64_t seq : {2u, 3u}) {
    chat::GetHistoryReply reply;
    ASSERT_TRUE(decoder.Decode(header).ok());
    EXPECT_EQ(header.Seq, seq);
    ASSERT_TRUE(decoder.Decode(reply).ok());
    EXPECT_EQ(servertest::Texts(reply.History), (std::vector<std::string>{"ann:hi", "bob:"}));
  }
  // The holds were moved into the writer, so the budget stays charged until Clear.
  EXPECT_GT(budget.used(), 0u);
  writer.Clear();
  EXPECT_TRUE(writer.empty());
  EXPECT_EQ(budget.used(), 0u);  // the holds went with the write
}

TEST(ReplyWriter, ALargeReplyIsGivenBackAfterItsWrite) {
  server::ReplyWriter writer;
  // The long name travels in the reply's header, which pushes the writer's own memory past 1 MiB
  // without any shared history.
  const std::string name(1 << 20, 'm');
  ASSERT_TRUE(writer.AddLocal({name, 1, "unknown"}, wire::ConstRef(NoFields{})).ok());
  EXPECT_GT(writer.retained(), std::size_t{1} << 20);
  writer.Clear();
  EXPECT_LE(writer.retained(), 16u * 1024);
  // A small reply after the release shows that the writer is still usable and stays within the
  // same 16 KiB bound.
  ASSERT_TRUE(writer.AddLocal({"A.B", 2, ""}, wire::ConstRef(NoFields{})).ok());
  writer.Clear();
  EXPECT_LE(writer.retained(), 16u * 1024);
}

}  // namespace
