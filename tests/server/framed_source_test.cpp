// FramedSource: message boundaries, the size limit, and counts that arrive in pieces.
#include "server/framed_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server_test_support.h"
#include "chat/records.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"

namespace {

using servertest::MemorySink;
using servertest::MemorySource;

// Makes a single Read call and returns just the bytes it delivered. The error is dropped, so a
// failed read shows up only as a short or empty string; tests that care about the error call Read
// themselves.
std::string ReadOnce(server::FramedSource& source, std::size_t size = 4096) {
  std::vector<std::uint8_t> buffer(size);
  wire::IoResult r = source.Read(buffer);
  return std::string(buffer.begin(), buffer.begin() + static_cast<long>(r.count));
}

TEST(FramedSourceTest, NeverHandsOutBytesPastTheMessageAtHand) {
  // Three messages in one chunk: an empty one, one with a one-byte count, one with a
  // three-byte count.
  const std::string big(300, 'x');
  // The explicit lengths keep the zero bytes, which would otherwise end the literal. "\x02" stands
  // apart from "ab" because a and b are hex digits and would be taken into the escape. In the last
  // count, 0xFE announces two big-endian bytes, and 0x012C is 300, the size of big.
  const std::string stream = std::string("\x00", 1) +
                             "\x02"
                             "ab" +
                             std::string("\xFE\x01\x2C", 3) + big;
  MemorySource inner(stream);
  server::FramedSource source(inner, 1000);
  EXPECT_EQ(ReadOnce(source), std::string("\x00", 1));
  EXPECT_EQ(source.offset(), 1u);
  EXPECT_EQ(ReadOnce(source),
            "\x02"
            "ab");
  EXPECT_EQ(ReadOnce(source, 2), std::string("\xFE\x01", 2));  // a short read stays short
  // The rest of the split count comes out together with its payload: 1 + 300 bytes.
  EXPECT_EQ(ReadOnce(source), std::string("\x2C", 1) + big);
  EXPECT_EQ(source.offset(), stream.size());
  std::vector<std::uint8_t> rest(8);
  EXPECT_TRUE(source.Read(rest).error.Is(base::Error::Code::kEndOfStream));
}

TEST(FramedSourceTest, RefusesAnOversizedCountBeforeHandingOutAnyOfIt) {
  struct Case {
    const char* name;
    std::string stream;
    std::size_t delivered_first;  // bytes of the messages before the oversized one
  };
  // Against the limit of 256, the counts are 0x0101 = 257, 0x7FFFFFFFFFFFFFFF, and 0x0100000000 =
  // 2^32, whose low 32 bits are all zero, so a count narrowed to 32 bits would pass as an empty
  // message.
  const std::vector<Case> cases = {
      {"one byte over", std::string("\xFE\x01\x01", 3) + "rest", 0},
      {"huge", std::string("\xF8\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9), 0},
      {"after a good one", std::string("\x01z", 2) + std::string("\xFB\x01\x00\x00\x00\x00", 6), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource inner(c.stream);
    server::FramedSource source(inner, 256);
    if (c.delivered_first > 0) {
      EXPECT_EQ(ReadOnce(source).size(), c.delivered_first);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {  // the refusal sticks
      std::vector<std::uint8_t> buffer(64);
      wire::IoResult r = source.Read(buffer);
      EXPECT_EQ(r.count, 0u);
      EXPECT_NE(r.error.text().find("exceeds the limit of 256 bytes"), std::string::npos)
          << r.error.text();
    }
    // The offset covers delivered bytes only, so the refused count adds nothing to it.
    EXPECT_EQ(source.offset(), c.delivered_first);
  }
}

TEST(FramedSourceTest, DecodesThroughByteByByteSourceAndTracksMessageEnds) {
  MemorySink sink;
  wire::TypeRegistry registry;
  wire::StreamEncoder encoder(sink, registry);
  std::vector<std::size_t> ends;
  for (const char* content : {"first", "second", "third"}) {
    ASSERT_TRUE(encoder.Encode(chat::Message{"ann", content}).ok());
    // The first end also takes in the type definition that the encoder writes ahead of the first
    // value.
    ends.push_back(sink.bytes().size());
  }
  MemorySource inner(sink.bytes(), 1);  // every count and payload arrives a byte at a time
  server::FramedSource source(inner, 1 << 20);
  wire::StreamDecoder decoder(source, registry);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    chat::Message message;
    ASSERT_TRUE(decoder.Decode(message).ok());
    // Equality means that nothing of the next message was handed out by the time Decode returned.
    EXPECT_EQ(source.offset(), ends[i]);
  }
  chat::Message last;
  EXPECT_TRUE(decoder.Decode(last).Is(base::Error::Code::kEndOfStream));
}

TEST(FramedSourceTest, StreamEndingInsideACountReadsAsCutShort) {
  // 0xFE promises two count bytes but only one follows, so the end falls inside a message and must
  // differ from the plain kEndOfStream seen at a message boundary.
  MemorySource inner(std::string("\xFE\x01", 2));
  server::FramedSource source(inner, 1 << 20);
  wire::StreamDecoder decoder(source);
  chat::Message message;
  EXPECT_TRUE(decoder.Decode(message).Is(base::Error::Code::kUnexpectedEndOfStream));
}

}  // namespace
