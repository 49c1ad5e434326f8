// The one reader of count-prefixed messages: offsets, payloads, and damage reported as an error
// and the offset where it begins, the same whether the source lends its bytes or is read in
// pieces.
#include "wire/message_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/decoder_limits.h"
#include "wire/span_source.h"
#include "wire_test_util.h"

namespace wiretest {
namespace {

struct Framed {
  std::uint64_t offset;
  std::string payload;
};

struct ReaderCase {
  const char* name;
  std::string stream;
  std::uint64_t max_message_bytes;
  bool end_allowed;
  std::vector<Framed> messages;  // read whole, in order
  std::string error;             // then this error
  std::uint64_t error_offset;
};

TEST(MessageReader, FramesMessagesAndPlacesDamage) {
  const std::string big(300, 'z');  // a count of two bytes
  const ReaderCase cases[] = {
      {"two messages, then the end",
       Msg("ab") + Msg("") + Msg(big),
       wire::kMaxMessageBytes,
       true,
       {{0, "ab"}, {3, ""}, {4, big}},
       "EOF",
       4 + 3 + 300},
      {"the end where a message is owed",
       Msg("ab"),
       wire::kMaxMessageBytes,
       false,
       {{0, "ab"}},
       "unexpected EOF",
       3},
      {"a count cut short",
       Msg("ab") + Hex("FE 01"),
       wire::kMaxMessageBytes,
       true,
       {{0, "ab"}},
       "unexpected EOF",
       5},
      {"a payload cut short",
       Msg("ab") + Hex("05 01 02"),
       wire::kMaxMessageBytes,
       true,
       {{0, "ab"}},
       "unexpected EOF",
       6},
      {"a count over the limit",
       Msg("ab") + Hex("05 01 02 03 04 05"),
       4,
       true,
       {{0, "ab"}},
       "wire: message of 5 bytes exceeds the limit of 4 bytes (max_message_bytes)",
       3},
      {"a count over the encoding's bound",
       Hex("FB 02 00 00 00 00"),
       wire::kMaxMessageBytes,
       true,
       {},
       "invalid message length",
       0},
  };
  for (const ReaderCase& c : cases) {
    for (const bool lends : {true, false}) {
      for (const std::size_t max_read : {std::size_t{1}, std::size_t{1} << 20}) {
        SCOPED_TRACE(std::string(c.name) + (lends ? ", lent" : ", read") + ", max_read " +
                     std::to_string(max_read));
        wire::SpanSource source(
            {reinterpret_cast<const std::uint8_t*>(c.stream.data()), c.stream.size()},
            {.max_read = max_read, .lends = lends});
        wire::MessageReader reader(source, c.max_message_bytes);
        for (const Framed& m : c.messages) {
          ASSERT_TRUE(reader.Next()) << reader.error().text();
          EXPECT_EQ(reader.offset(), m.offset);
          const auto payload = reader.payload();
          EXPECT_EQ(std::string(payload.begin(), payload.end()), m.payload);
          EXPECT_EQ(reader.message_bytes(), reader.payload_offset() - m.offset + m.payload.size());
        }
        ASSERT_FALSE(reader.Next(c.end_allowed));
        EXPECT_EQ(reader.error().text(), c.error);
        EXPECT_EQ(reader.error_offset(), c.error_offset);
      }
    }
  }
}

// Bytes already in memory are framed by the same rules, and their damage reported the same way, as
// the reader reports it for the same bytes from a source.
TEST(MessageReader, FramesTheFirstMessageOfBytesInMemoryAsTheReaderDoes) {
  using Kind = wire::MessageDamage::Kind;
  using Status = wire::FirstMessage::Status;
  struct FirstCase {
    const char* name;
    std::string bytes;
    std::uint64_t max_message_bytes;
    Status status;
    std::uint64_t whole_bytes;  // kWhole
    Kind reader_kind;           // what the reader reports past the last whole message
    std::uint64_t damage_offset;
    std::string limit;
  };
  const FirstCase cases[] = {
      {"whole, with bytes after it", Msg("ab") + Hex("05 01"), 10, Status::kWhole, 3,
       Kind::kEndInPayload, 5, ""},
      {"nothing yet", "", 10, Status::kNeedMore, 0, Kind::kEnd, 0, ""},
      {"the count cut short", Hex("FE 01"), 10, Status::kNeedMore, 0, Kind::kEndInCount, 2, ""},
      {"the payload cut short", Hex("05 01 02"), 10, Status::kNeedMore, 0, Kind::kEndInPayload, 3,
       ""},
      {"no count at all", Hex("80 01"), 10, Status::kDamaged, 0, Kind::kBadCount, 0, ""},
      {"a count over the limit, before its payload", Hex("0B 01"), 10, Status::kDamaged, 0,
       Kind::kTooLarge, 0, "max_message_bytes"},
      {"a count over the encoding's bound", Hex("FB 02 00 00 00 00"), 10, Status::kDamaged, 0,
       Kind::kTooLarge, 0, ""},
  };
  constexpr std::uint64_t kAt = 1000;  // where the bytes begin in their stream
  for (const FirstCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                              c.bytes.size());
    const wire::FirstMessage first = wire::MessageReader::First(bytes, c.max_message_bytes, kAt);
    ASSERT_EQ(first.status, c.status);
    if (c.status == Status::kWhole) {
      EXPECT_EQ(first.bytes, c.whole_bytes);
      EXPECT_EQ(first.payload.data(), bytes.data() + 1);
      EXPECT_EQ(first.payload.size(), c.whole_bytes - 1);
    }
    if (c.status == Status::kDamaged) {
      EXPECT_EQ(first.damage.kind, c.reader_kind);
      EXPECT_EQ(first.damage.offset, kAt + c.damage_offset);
      EXPECT_EQ(first.damage.limit, c.limit);
    }
    // The reader, from a source that hands the same bytes out one at a time.
    wire::SpanSource source(bytes, {.max_read = 1, .lends = false});
    wire::MessageReader reader(source, c.max_message_bytes);
    if (c.status == Status::kWhole) {
      ASSERT_TRUE(reader.Next());
    }
    ASSERT_FALSE(reader.Next());
    EXPECT_TRUE(reader.payload().empty()) << "a failed read leaves no payload";
    EXPECT_EQ(reader.damage().kind, c.reader_kind);
    EXPECT_EQ(reader.damage().offset, c.damage_offset);
    EXPECT_EQ(reader.damage().limit, c.limit);
    if (c.status == Status::kDamaged) {
      EXPECT_EQ(reader.error(), first.damage.error);
    }
    if (c.reader_kind == Kind::kEndInPayload) {
      EXPECT_EQ(reader.damage().payload_bytes, 5u);
    }
  }
}

}  // namespace
}  // namespace wiretest
