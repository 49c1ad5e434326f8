// The small parts a connection relies on, without a socket: the input buffer that cuts the stream
// into whole messages, and the log's escaping and rate limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/input_buffer.h"
#include "server/logger.h"
#include "server_test_support.h"
#include "wire/stream_encoder.h"
#include "wire/vector_sink.h"

namespace {

std::string Encoded(std::vector<std::string> texts) {
  wire::VectorSink sink;
  wire::StreamEncoder encoder(sink);
  for (const std::string& text : texts)
    EXPECT_TRUE(encoder.Encode(text).ok());
  return servertest::Text(sink.Take());
}

// Bytes arriving in any pieces: only whole messages are handed out, counted as they complete.
TEST(InputBuffer, HandsOutOnlyWholeMessagesWhateverThePieces) {
  const std::string bytes = Encoded({"one", std::string(300, 'x'), "three"});
  for (std::size_t piece : {1u, 2u, 7u, 300u}) {
    server::InputBuffer in(1 << 20);
    std::size_t seen = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      ASSERT_TRUE(in.Append(servertest::Bytes(bytes.substr(at, piece))).ok());
      EXPECT_LE(in.Peek().size(), at + piece);
      seen = std::max(seen, in.values());
      // Whatever is lent ends at a message's end: the decoder never meets a cut message.
      EXPECT_EQ(in.partial(), in.Peek().size() < std::min(bytes.size(), at + piece));
    }
    EXPECT_EQ(in.values(), 3u) << piece;
    EXPECT_EQ(in.Peek().size(), bytes.size());
  }
}

TEST(InputBuffer, ACountOverTheLimitIsRefusedBeforeItsPayload) {
  server::InputBuffer in(100);
  const std::string big = Encoded({std::string(200, 'x')});
  const base::Error e = in.Append(servertest::Bytes(big.substr(0, 3)));
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(in.Append(servertest::Bytes("\x01\x02")).ok());  // for good
}

TEST(InputBuffer, MemoryIsGivenBackOnlyWhenNothingIsHeld) {
  server::InputBuffer in(1 << 20);
  const std::string big = Encoded({std::string(200'000, 'x')});
  ASSERT_TRUE(in.Append(servertest::Bytes(big.substr(0, 100'000))).ok());
  in.Release();  // a message on its way: kept
  EXPECT_EQ(in.held(), 100'000u);
  ASSERT_TRUE(in.Append(servertest::Bytes(big.substr(100'000))).ok());
  in.Consume(in.Peek().size());
  in.TookValue();
  EXPECT_EQ(in.held(), 0u);
  EXPECT_GE(in.capacity(), big.size());
  in.Release();
  EXPECT_EQ(in.capacity(), 0u);
}

TEST(Printable, EscapesEveryByteButPrintableAsciiAndCutsShort) {
  EXPECT_EQ(server::Printable("Chat.Get"), "Chat.Get");
  EXPECT_EQ(server::Printable("a\x1b[2J\n\xff"), "a\\x1B[2J\\x0A\\xFF");
  EXPECT_EQ(server::Printable(std::string(70, 'a')), std::string(64, 'a') + "...");
  EXPECT_EQ(server::Printable("\\x41"), "\\x5Cx41");  // a backslash cannot fake an escape
}

TEST(LogLimiter, LetsABurstThroughThenHoldsBack) {
  std::vector<std::string> lines;
  server::Logger log([&](std::string_view line) { lines.emplace_back(line); });
  server::LogLimiter limiter(/*burst=*/3, /*per_second=*/1);
  for (int i = 0; i < 50; ++i)
    limiter.Log(log, "refused " + std::to_string(i));
  // The burst, and at most what the rate let in while the loop ran.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_LE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("refused 0"), std::string::npos);
  EXPECT_NE(lines[2].find("refused 2"), std::string::npos);
}

}  // namespace
