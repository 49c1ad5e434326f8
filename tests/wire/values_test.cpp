// Values, records and lists: the byte examples run both ways, the zero values that a record leaves
// out, round trips of every local kind, narrowing into smaller fields, merging into filled records,
// lists decoded in place or anew, and the encoder's own failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat/records.h"
#include "remote/call_headers.h"
#include "test_records.h"
#include "wire/integer_forms.h"
#include "wire/type_definition.h"
#include "wire_test_util.h"

namespace wiretest {
namespace {

using chat::GetHistoryArgs;
using chat::GetHistoryReply;
using chat::Message;
using chat::SendMessageArgs;
using chat::SendMessageReply;

// Describes `count` distinct fixed-array types, so that the next type described gets 64 + count.
template <std::size_t... K>
void DescribeFillers(wire::TypeRegistry& registry, std::index_sequence<K...>) {
  // The lengths run from 1 to `count`, so no two arrays share a type, and the braced list calls
  // Describe from left to right, one number after another. Six fillers therefore take 64 to 69 and
  // leave 70 for the next type. `count` must be at least 1, since an array cannot be empty.
  const bool described[] = {
      registry.Describe(wire::LocalTypeOf<std::array<std::int8_t, K + 1>>()).ok()...};
  for (bool ok : described)
    EXPECT_TRUE(ok);
}

// The type number at the head of one whole message.
std::int64_t TypeIdOf(const std::string& message) {
  // Reads the byte count first, only to learn where the type number starts, then undoes the sign
  // folding. In "03 FF 82 00" the count takes one byte, FF 82 reads as 130, and unfolding gives
  // 65. A definition carries a negative number: 7F reads as 127 and unfolds to -64. The read
  // statuses are not looked at, so the message must be well formed.
  const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
  const auto count = wire::ReadUint(data, message.size());
  const auto id = wire::ReadUint(data + count.length, message.size() - count.length);
  return wire::UnfoldSign(id.value);
}

// The floating-point form's payload bytes: the bit pattern with its bytes reversed, unsigned form.
std::string FloatForm(double value) {
  // 1.0 has the bits 3FF0000000000000. Reversed they are F03F, a small number that the unsigned
  // form writes as FE F0 3F; 2.0 reverses to 40 and takes a single byte. Without the reversal the
  // low zero bytes of a round number could not be dropped.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::uint64_t reversed = 0;
  for (int i = 0; i < 8; ++i)
    reversed |= ((bits >> (8 * i)) & 0xFF) << (8 * (7 - i));
  return U(reversed);
}

// ---------------------------------------------------------------------------------------------
// Scalars and single values.

TEST(Values, FloatingPointExamplesBothWays) {
  // 3.14 uses all eight bytes and 2.0 just one, so the table covers the longest and the shortest
  // form as well as zero and a negative value.
  const struct {
    double value;
    const char* hex;
  } cases[] = {
      {1.0, "FE F0 3F"}, {-1.0, "FE F0 BF"}, {2.0, "40"},
      {0.5, "FE E0 3F"}, {17.0, "FE 31 40"}, {3.14, "F8 1F 85 EB 51 B8 1E 09 40"},
      {0.0, "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // The 00 in front is the field delta that a single value carries although it belongs to no
    // record.
    const std::string message = Value(wire::kFloatId, Hex("00") + Hex(c.hex));
    // Checks the helper itself against the literal bytes, because the NaN test further down builds
    // its expected message with it.
    EXPECT_EQ(FloatForm(c.value), Hex(c.hex));

    wire::TypeRegistry registry;
    RecordingSink sink;
    wire::StreamEncoder encoder(sink, registry);
    ASSERT_TRUE(encoder.Encode(c.value).ok());
    // A built-in type needs no definition, so the value is the sole message on the stream.
    ASSERT_EQ(sink.writes().size(), 1u);
    EXPECT_EQ(ToHex(sink.writes()[0]), ToHex(message));

    Reader reader(message);
    // Starts at a value that is in none of the cases, so that a decoder which left the destination
    // alone for 0.0 would be noticed.
    double decoded = 99;
    ASSERT_TRUE(reader.decoder.Decode(decoded).ok());
    EXPECT_EQ(decoded, c.value);

    // A 32-bit value is widened first, so where it is exact it has the same bytes.
    if (static_cast<double>(static_cast<float>(c.value)) == c.value) {
      // 3.14 is the one case that does not get here, since it changes when it is cut to 32 bits.
      // The second encoder has a sink of its own, so its first write can be compared directly.
      RecordingSink float_sink;
      wire::StreamEncoder float_encoder(float_sink, registry);
      ASSERT_TRUE(float_encoder.Encode(static_cast<float>(c.value)).ok());
      EXPECT_EQ(ToHex(float_sink.writes().at(0)), ToHex(message));
      Reader float_reader(message);
      float f = 99;
      ASSERT_TRUE(float_reader.decoder.Decode(f).ok());
      EXPECT_EQ(f, static_cast<float>(c.value));
    }
  }
}

// Leaving out zeros is a rule for the fields of a record. A single value has no field whose
// absence could say "zero", so it must go out in full.
TEST(Values, SingleValuesAreWrittenEvenWhenZero) {
  wire::TypeRegistry registry;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, registry);
  ASSERT_TRUE(encoder.Encode(std::uint64_t{0}).ok());
  ASSERT_TRUE(encoder.Encode(std::string()).ok());
  ASSERT_TRUE(encoder.Encode(true).ok());
  ASSERT_TRUE(encoder.Encode(std::int32_t{-1}).ok());
  ASSERT_EQ(sink.writes().size(), 4u);
  // Count 3, type 3 folded to 06, the delta 00, then the value 00. The texts' type 6 becomes 0C in
  // the same way, and the int32 of -1 at the end folds to 01.
  EXPECT_EQ(ToHex(sink.writes()[0]), "03 06 00 00");
  EXPECT_EQ(ToHex(sink.writes()[1]), "03 0C 00 00");
  EXPECT_EQ(ToHex(sink.writes()[2]), "03 02 00 01");
  EXPECT_EQ(ToHex(sink.writes()[3]), "03 04 00 01");

  Reader reader(sink.bytes());
  // The destinations start with values other than the expected ones, so each assertion below
  // proves that the decoder wrote. The four calls must follow the order in which the values were
  // encoded.
  std::uint64_t u = 7;
  std::string s = "old";
  bool b = false;
  std::int32_t i = 0;
  ASSERT_TRUE(reader.decoder.Decode(u).ok());
  ASSERT_TRUE(reader.decoder.Decode(s).ok());
  ASSERT_TRUE(reader.decoder.Decode(b).ok());
  ASSERT_TRUE(reader.decoder.Decode(i).ok());
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(s, "");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -1);
}

TEST(Values, AnyNonZeroBooleanReadsAsTrue) {
  // FE 01 00 is 256, whose low byte is zero: a reader that cut the number to a byte before testing
  // it would answer false.
  Reader reader(Value(wire::kBoolId, Hex("00 FE 01 00")));
  bool b = false;
  ASSERT_TRUE(reader.decoder.Decode(b).ok());
  EXPECT_TRUE(b);
}

// ---------------------------------------------------------------------------------------------
// Records.

// A registry in which the client's own types have their usual numbers 64, 65, 66.
struct ClientRegistry {
  // Numbers are handed out in the order of the Describe calls, so changing that order would break
  // the hex examples that contain FF 82 (65) and FF 84 (66). EXPECT is used because the ASSERT
  // macros return from the function and cannot stand in a constructor.
  ClientRegistry() {
    EXPECT_EQ(registry.Describe(wire::LocalTypeOf<remote::Request>()).value()->id, 64);
    EXPECT_EQ(registry.Describe(wire::LocalTypeOf<GetHistoryArgs>()).value()->id, 65);
    EXPECT_EQ(registry.Describe(wire::LocalTypeOf<SendMessageArgs>()).value()->id, 66);
  }
  wire::TypeRegistry registry;
};

TEST(Records, ArgumentExamplesBothWays) {
  // In the first case 0C counts 12 bytes, FF 84 is 132 and so type 66, 01 steps to Sender with 3
  // letters, 01 steps to Content with 2 letters, and 00 ends the record. In the second case the
  // empty Sender is left out, so the delta to Content is 02.
  const struct {
    SendMessageArgs args;
    const char* hex;
  } cases[] = {
      {{"ann", "hi"}, "0C FF 84 01 03 61 6E 6E 01 02 68 69 00"},
      {{"", "hi"}, "07 FF 84 02 02 68 69 00"},
      {{"", ""}, "03 FF 84 00"},
      {{"ann", ""}, "08 FF 84 01 03 61 6E 6E 00"},
  };
  ClientRegistry client;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, client.registry);
  const std::string definition = RecordDef(66, "SendMessageArgs", {{"Sender", 6}, {"Content", 6}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // The encoder lives through all the cases and defines the type just once, ahead of the first
    // value. Clearing the sink and looking at its last write finds the value in every case, with
    // or without a definition before it.
    sink.Clear();
    ASSERT_TRUE(encoder.Encode(c.args).ok());
    ASSERT_FALSE(sink.writes().empty());
    EXPECT_EQ(ToHex(sink.writes().back()), ToHex(Hex(c.hex)));

    // A new reader knows no types yet, so the definition has to be put in front of the value each
    // time.
    Reader reader(definition + Hex(c.hex));
    SendMessageArgs decoded;
    ASSERT_TRUE(reader.decoder.Decode(decoded).ok());
    EXPECT_EQ(decoded, c.args);
  }

  // A record without fields can be described and sent too: its body is nothing but the end marker
  // 00, and FF 82 is its type number 65.
  sink.Clear();
  ASSERT_TRUE(encoder.Encode(GetHistoryArgs{}).ok());
  EXPECT_EQ(ToHex(sink.writes().back()), "03 FF 82 00");
  Reader reader(RecordDef(65, "GetHistoryArgs", {}) + Hex("03 FF 82 00"));
  GetHistoryArgs empty;
  EXPECT_TRUE(reader.decoder.Decode(empty).ok());
}

// These numbers fit the hex examples below: 70 is folded to 140, written FF 8C, and 71 to 142,
// written FF 8E.
const ServerNumbers kReplyNumbers{
    .response = 0, .get_history_reply = 70, .send_message_reply = 71, .history = 72, .message = 73};

// Holds the definitions of both replies, so that a test can put either kind of value behind it.
// Both refer to 72 for their History before anything in the stream has described that number.
std::string ReplyDefinitions() {
  return RecordDef(70, "GetHistoryReply", {{"History", 72}}) +
         RecordDef(71, "SendMessageReply", {{"Success", 1}, {"History", 72}}) +
         MessageDefs(kReplyNumbers);
}

TEST(Records, ReplyExamplesBothWays) {
  const std::vector<Message> two = {{"a", "b"}, {"", ""}};
  const std::vector<Message> one = {{"a", "b"}};
  // In "history of two" the bytes after FF 8C are delta 01, 2 elements, the message "a", "b" with
  // its own 00, a bare 00 for the empty message, and 00 for the reply. A zero element keeps its
  // place in a list, unlike a zero field. "no success" starts with delta 02 because the false
  // Success is skipped.
  const struct {
    const char* name;
    std::size_t fillers;  // types described before, so the reply gets 64 + fillers
    GetHistoryReply get;
    SendMessageReply send;
    // Chooses which of `get` and `send` the case is about; the other one stays empty and is never
    // encoded.
    bool is_get;
    const char* hex;
  } cases[] = {
      {"history of two", 6, {two}, {}, true, "0D FF 8C 01 02 01 01 61 01 01 62 00 00 00"},
      {"empty history", 6, {}, {}, true, "03 FF 8C 00"},
      {"success", 7, {}, {true, one}, false, "0E FF 8E 01 01 01 01 01 01 61 01 01 62 00 00"},
      {"no success", 7, {}, {false, one}, false, "0C FF 8E 02 01 01 01 61 01 01 62 00 00"},
      {"all zero", 7, {}, {false, {}}, false, "03 FF 8E 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::TypeRegistry registry;
    // The length of an index sequence must be known at compile time, so `fillers` cannot be passed
    // on and each length in the table needs its own line. With a number missing here, the reply
    // would be described as type 64.
    if (c.fillers == 6) DescribeFillers(registry, std::make_index_sequence<6>());
    if (c.fillers == 7) DescribeFillers(registry, std::make_index_sequence<7>());
    RecordingSink sink;
    wire::StreamEncoder encoder(sink, registry);
    ASSERT_TRUE(c.is_get ? encoder.Encode(c.get).ok() : encoder.Encode(c.send).ok());
    // Definitions go out before the value that needs them, so the last write is the value itself.
    EXPECT_EQ(ToHex(sink.writes().back()), ToHex(Hex(c.hex)));

    Reader reader(ReplyDefinitions() + Hex(c.hex));
    if (c.is_get) {
      GetHistoryReply decoded;
      ASSERT_TRUE(reader.decoder.Decode(decoded).ok());
      EXPECT_EQ(decoded.History, c.get.History);
    } else {
      SendMessageReply decoded;
      ASSERT_TRUE(reader.decoder.Decode(decoded).ok());
      EXPECT_EQ(decoded.Success, c.send.Success);
      EXPECT_EQ(decoded.History, c.send.History);
    }
  }
}

// Negative zero compares equal to zero and is left out like it, so its sign does not reach the
// receiver. NaN is unequal to zero and has to be sent.
TEST(Records, NumericZeroFieldsAreLeftOutAndNaNIsWritten) {
  wire::TypeRegistry registry;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, registry);
  ASSERT_TRUE(encoder.Encode(Point{-0.0, -0.0f, {-0.0, 0.0}}).ok());
  const std::string nan_body = Hex("01") + FloatForm(std::nan("")) + Hex("00");
  ASSERT_TRUE(encoder.Encode(Point{std::nan(""), 0, {}}).ok());
  // A complex number is left out only when both parts are zero. Here the delta 03 steps over X and
  // Y, then come the real part 00, the imaginary part FE F0 3F and the end marker.
  ASSERT_TRUE(encoder.Encode(Point{0, 0, {0.0, 1.0}}).ok());
  ASSERT_EQ(sink.writes().size(), 4u);  // one definition, three values
  EXPECT_EQ(ToHex(sink.writes()[1]), ToHex(Value(64, Hex("00"))));
  EXPECT_EQ(ToHex(sink.writes()[2]), ToHex(Value(64, nan_body)));
  EXPECT_EQ(ToHex(sink.writes()[3]), ToHex(Value(64, Hex("03 00 FE F0 3F 00"))));

  Reader reader(sink.bytes());
  Point p{5, 5, {5, 5}};
  ASSERT_TRUE(reader.decoder.Decode(p).ok());
  EXPECT_EQ(p.X, 5);  // left out: the destination keeps its value
  ASSERT_TRUE(reader.decoder.Decode(p).ok());
  EXPECT_TRUE(std::isnan(p.X));
  ASSERT_TRUE(reader.decoder.Decode(p).ok());
  // The real part was 5 until now. Its zero was sent explicitly as part of Z, so it replaces the
  // 5, whereas the absent X of the first value did not touch the destination.
  EXPECT_EQ(p.Z, std::complex<double>(0, 1));
}

TEST(Records, PayloadWithoutEndMarkerAndTrailingBytes) {
  // The first value below stops after "hi" with no 00, and the end of the message then ends the
  // record. The second carries three bytes after its 00, which must not leak into the third.
  const std::string definition = RecordDef(66, "SendMessageArgs", {{"Sender", 6}, {"Content", 6}});
  Reader reader(definition + Value(66, Hex("01 03 61 6E 6E 01 02 68 69")) +
                Value(66, Hex("01 01 78 00 05 06 07")) + Value(66, Hex("02 01 7A 00")));
  SendMessageArgs args;
  ASSERT_TRUE(reader.decoder.Decode(args).ok());
  EXPECT_EQ(args, (SendMessageArgs{"ann", "hi"}));
  // Decoding merges, so without this reset the absent Content of the next value would still read
  // "hi".
  args = {};
  ASSERT_TRUE(reader.decoder.Decode(args).ok());  // the bytes after the end marker are ignored
  EXPECT_EQ(args, (SendMessageArgs{"x", ""}));
  args = {};
  ASSERT_TRUE(reader.decoder.Decode(args).ok());  // and the next message is read normally
  EXPECT_EQ(args, (SendMessageArgs{"", "z"}));
  EXPECT_EQ(reader.decoder.Decode(args), base::EndOfStream());
}

TEST(Records, TypeIdIsCutToItsLow32Bits) {
  // 2^32 + 70 in the signed form names type 70.
  Reader reader(ReplyDefinitions() + Msg(I((std::int64_t{1} << 32) + 70) + Hex("01 01 00 00")));
  GetHistoryReply reply;
  ASSERT_TRUE(reader.decoder.Decode(reply).ok());
  // After the type number, 01 steps to History, 01 is its length, 00 ends an empty message and the
  // last 00 ends the reply. The result is one message with empty texts, not an empty list.
  EXPECT_EQ(reply.History, std::vector<Message>(1));
}

// ---------------------------------------------------------------------------------------------
// Merging into a filled destination, and lists in place or anew.

TEST(Records, DecodingMergesIntoTheDestination) {
  // The destination starts with Success true and one old message, so a field that the body does
  // not mention shows up as unchanged. A list that is sent replaces the old one instead of being
  // appended to it, as the last case shows.
  const std::vector<Message> kept = {{"old", "history"}};
  const struct {
    const char* name;
    std::string body;  // SendMessageReply under 71
    bool success;
    std::vector<Message> history;
  } cases[] = {
      {"nothing sent", Hex("00"), true, kept},
      {"only success", Hex("01 00 00"), false, kept},  // an explicit false is written as 00
      {"only history", Hex("02 01 01 01 61 01 01 62 00 00"), true, {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(ReplyDefinitions() + Value(71, c.body));
    SendMessageReply reply{true, kept};
    ASSERT_TRUE(reader.decoder.Decode(reply).ok());
    EXPECT_EQ(reply.Success, c.success);
    EXPECT_EQ(reply.History, c.history);
  }

  // The same empty body read into a new reply: nothing is assigned, so what remains are the
  // defaults of the record.
  Reader fresh(ReplyDefinitions() + Value(71, Hex("00")));
  SendMessageReply reply;
  ASSERT_TRUE(fresh.decoder.Decode(reply).ok());
  EXPECT_FALSE(reply.Success);
  EXPECT_TRUE(reply.History.empty());
}

// Reusing the old elements has a visible effect: a field left out of an incoming element keeps
// what the old element held. The two halves of the test pin down when that happens.
TEST(Records, ListsAreDecodedInPlaceWhenTheyHaveRoom) {
  // Two messages that carry only their Content.
  const std::string value = Value(70, Hex("01 02 02 01 78 00 02 01 79 00 00"));

  Reader roomy(ReplyDefinitions() + value);
  // Three elements have room for two, so "s0" and "s1" survive beside the new contents, and the
  // third element is dropped because the length becomes 2.
  GetHistoryReply in_place{{{"s0", "c0"}, {"s1", "c1"}, {"s2", "c2"}}};
  ASSERT_TRUE(roomy.decoder.Decode(in_place).ok());
  EXPECT_EQ(in_place.History, (std::vector<Message>{{"s0", "x"}, {"s1", "y"}}));

  Reader tight(ReplyDefinitions() + value);
  GetHistoryReply anew{{{"s0", "c0"}}};
  // The standard lets shrink_to_fit do nothing, so the assertion after it makes sure that two
  // elements really do not fit. The decoder then has to build new ones, whose Sender is empty and
  // no longer "s0".
  anew.History.shrink_to_fit();
  ASSERT_LT(anew.History.capacity(), 2u);
  ASSERT_TRUE(tight.decoder.Decode(anew).ok());
  EXPECT_EQ(anew.History, (std::vector<Message>{{"", "x"}, {"", "y"}}));
}

TEST(Records, MapsAddToTheDestinationAndArraysAreAlwaysWritten) {
  wire::TypeRegistry registry;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, registry);
  // The bytes are delta 01, one entry, the key "a", the value 1 folded to 02, then delta 01, the
  // length 3 and three zeros. The array is sent although it holds nothing but zeros.
  ASSERT_TRUE(encoder.Encode(Holder{{{"a", 1}}, {0, 0, 0}}).ok());
  EXPECT_EQ(ToHex(sink.writes().back()), ToHex(Value(64, Hex("01 01 01 61 02 01 03 00 00 00 00"))));
  ASSERT_TRUE(encoder.Encode(Holder{{{"b", 2}, {"c", -3}}, {1, 0, -1}}).ok());

  Reader reader(sink.bytes());
  // Entries whose keys were not sent, such as "z", stay through both decodes, while "b" goes from
  // 7 to 2 when the second value names it. The nines disappear at the first decode because the
  // zeros of the array were sent.
  Holder holder{{{"b", 7}, {"z", 26}}, {9, 9, 9}};
  ASSERT_TRUE(reader.decoder.Decode(holder).ok());
  EXPECT_EQ(holder.Counts, (std::map<std::string, std::int32_t>{{"a", 1}, {"b", 7}, {"z", 26}}));
  EXPECT_EQ(holder.Triple, (std::array<std::int32_t, 3>{0, 0, 0}));
  ASSERT_TRUE(reader.decoder.Decode(holder).ok());
  EXPECT_EQ(holder.Counts,
            (std::map<std::string, std::int32_t>{{"a", 1}, {"b", 2}, {"c", -3}, {"z", 26}}));
  EXPECT_EQ(holder.Triple, (std::array<std::int32_t, 3>{1, 0, -1}));
}

// ---------------------------------------------------------------------------------------------
// Round trips.

AllKinds FilledAllKinds() {
  // The integers sit at the ends of their ranges, where a slip in folding or width would show, and
  // the containers hold zero elements that must not be dropped the way zero fields are.
  AllKinds v;
  v.Flag = true;
  v.I8 = -128;
  v.I16 = -32768;
  v.I32 = std::numeric_limits<std::int32_t>::min();
  v.I64 = std::numeric_limits<std::int64_t>::min();
  v.U8 = 255;
  v.U16 = 65535;
  v.U32 = 4294967295u;
  v.U64 = std::numeric_limits<std::uint64_t>::max();
  v.F32 = -1.5e-30f;
  v.F64 = std::numeric_limits<double>::infinity();
  v.C64 = {1.25f, -2.5f};
  v.C128 = {0.0, 3.14};
  // The explicit length of 9 is needed because the literal contains a zero byte, at which a
  // constructor without a length would stop after "h". The last three bytes are one character in
  // UTF-8.
  v.Text = std::string("h\0llo \xE2\x82\xAC", 9);
  v.Bytes = {0, 1, 0xFF, 0x80};
  v.Ints = {0, -1, 2147483647};
  v.Texts = {"", "a", ""};
  v.Triple = {0, 7, 0};
  v.Counts = {{"", 0}, {"x", -5}};
  // 1 << 40 does not fit into 32 bits, so a key that was narrowed on its way would come back
  // changed. Its value is a record with nothing set, and the entry must still arrive.
  v.ByKey = {{-1, {1, "one"}}, {1LL << 40, {}}};
  v.Ptr = std::make_unique<Inner>(Inner{42, "ptr"});
  v.Maybe = 7;
  v.Inners = {{}, {3, ""}, {0, "c"}};
  v.Nested = {-9, "nested"};
  return v;
}

TEST(RoundTrip, EveryLocalKindInOneRecord) {
  Loopback loop;
  const AllKinds filled = FilledAllKinds();
  ASSERT_TRUE(loop.encoder.Encode(filled).ok());
  // The second value follows on the same stream, after the type has already been defined, and has
  // nothing in its fields but defaults. Decoding it into a new record must leave the pointer null
  // and the optional empty.
  ASSERT_TRUE(loop.encoder.Encode(AllKinds{}).ok());

  AllKinds decoded;
  ASSERT_TRUE(loop.decoder.Decode(decoded).ok());
  EXPECT_TRUE(decoded == filled);
  ASSERT_NE(decoded.Ptr, nullptr);
  EXPECT_EQ(*decoded.Ptr, (Inner{42, "ptr"}));

  AllKinds zero;
  ASSERT_TRUE(loop.decoder.Decode(zero).ok());
  EXPECT_TRUE(zero == AllKinds{});
  EXPECT_EQ(zero.Ptr, nullptr);
  EXPECT_FALSE(zero.Maybe.has_value());
}

// Every call opens a new stream, so no type is known from an earlier call. The type must be
// default constructible and comparable with ==, which rules out NaN because it is not equal to
// itself. A failed ASSERT leaves this helper but not the test that called it.
template <typename T>
void ExpectRoundTrip(const T& value) {
  Loopback loop;
  ASSERT_TRUE(loop.encoder.Encode(value).ok());
  T decoded{};
  ASSERT_TRUE(loop.decoder.Decode(decoded).ok());
  EXPECT_EQ(decoded, value);
}

// Lists of records of texts and scalars are written by a path of their own that copies short texts
// in fixed-size pieces and makes room field by field as the buffer grows: every length around those
// pieces, and every field that lands where the buffer has to grow, must come back whole.
TEST(RoundTrip, ListsOfRecordsWithTextsOfEveryShortLength) {
  GetHistoryReply history;
  std::vector<Inner> inners;
  std::vector<Point> points;
  for (std::size_t n = 0; n <= 140; ++n) {
    // The letters depend on both the position and the length, so a piece copied to the wrong place
    // or taken from a neighbouring record does not match.
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
      text[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    // Sender takes the first half of the text, so the two fields of a record have different
    // lengths and the following ones start at changing places in the buffer.
    history.History.push_back({text.substr(0, n / 2), text});
    // The number runs through -1, 0 and 1, so a third of the records leave it out and begin with
    // the text.
    inners.push_back({static_cast<std::int32_t>(n % 3) - 1, text});
    // Zeros come at different intervals: X at multiples of 4, Y at multiples of 5. Where both
    // meet, as at n = 20, Z is zero as well and the whole record shrinks to its end marker.
    const double x = n % 4 == 0 ? 0.0 : 1.0 / static_cast<double>(n);
    points.push_back({x, static_cast<float>(n % 5), {n % 2 == 0 ? 0.0 : -x, x}});
  }
  ExpectRoundTrip(history.History);
  ExpectRoundTrip(inners);
  {
    Loopback loop;
    ASSERT_TRUE(loop.encoder.Encode(points).ok());
    std::vector<Point> decoded;
    ASSERT_TRUE(loop.decoder.Decode(decoded).ok());
    ASSERT_EQ(decoded.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(decoded[i].X, points[i].X);
      EXPECT_EQ(decoded[i].Y, points[i].Y);
      EXPECT_EQ(decoded[i].Z, points[i].Z);
    }
  }
  // Here the list is a field of a record; above, the same list was sent as a single value.
  Loopback loop;
  ASSERT_TRUE(loop.encoder.Encode(history).ok());
  GetHistoryReply decoded;
  ASSERT_TRUE(loop.decoder.Decode(decoded).ok());
  EXPECT_EQ(decoded.History, history.History);
}

TEST(RoundTrip, SingleValuesOfEveryKind) {
  ExpectRoundTrip(true);
  ExpectRoundTrip(std::int8_t{-7});
  ExpectRoundTrip(std::int64_t{1} << 62);
  ExpectRoundTrip(std::uint16_t{40000});
  ExpectRoundTrip(std::numeric_limits<std::uint64_t>::max());
  ExpectRoundTrip(-0.125f);
  ExpectRoundTrip(1e300);
  ExpectRoundTrip(std::complex<float>(1, -1));
  ExpectRoundTrip(std::complex<double>(-1e-300, 1e300));
  ExpectRoundTrip(std::string("text"));
  ExpectRoundTrip(std::vector<std::uint8_t>{1, 2, 3});
  ExpectRoundTrip(std::vector<std::string>{"a", "", "c"});
  ExpectRoundTrip(std::vector<std::int16_t>{});
  ExpectRoundTrip(std::array<std::uint32_t, 2>{0, 9});
  ExpectRoundTrip(std::map<std::int32_t, std::string>{{-1, "m"}, {2, ""}});
  ExpectRoundTrip(std::vector<Inner>{{1, "a"}, {}});
  ExpectRoundTrip(std::vector<std::vector<std::int32_t>>{{1}, {}, {2, 3}});
  ExpectRoundTrip(Inner{5, "five"});
  // A Node holds a list of Nodes, so its type refers to itself, and "c" sits two levels below the
  // root.
  ExpectRoundTrip(Node{"root", {{"a", {}}, {"b", {{"c", {}}}}}});
}

TEST(RoundTrip, AValueHandedOverByReferenceIsTheValueReferredTo) {
  // Both encoders use one registry, so Inner has the same number on the two streams. Each stream
  // has to announce the type for itself, and the comparison covers that definition as well as the
  // value.
  wire::TypeRegistry registry;
  RecordingSink by_value_sink;
  RecordingSink by_ref_sink;
  wire::StreamEncoder by_value(by_value_sink, registry);
  wire::StreamEncoder by_ref(by_ref_sink, registry);
  ASSERT_TRUE(by_value.Encode(Inner{1, "x"}).ok());
  ASSERT_TRUE(by_ref.Encode(std::make_unique<Inner>(Inner{1, "x"})).ok());
  EXPECT_EQ(by_ref_sink.writes(), by_value_sink.writes());
}

// ---------------------------------------------------------------------------------------------
// Narrowing into smaller local fields.

const Narrow kSentinel = [] {
  // No two of these numbers are equal and none is zero, so a field that was cleared, or written in
  // place of another, cannot pass for one that was left alone.
  Narrow n;
  n.I8 = 11;
  n.I16 = 12;
  n.I32 = 13;
  n.I64 = 14;
  n.U8 = 15;
  n.U16 = 16;
  n.U32 = 17;
  n.U64 = 18;
  n.F32 = 19;
  n.F64 = 20;
  n.C64 = {21, 22};
  return n;
}();

// Sends `wide` and reads it into a copy of kSentinel.
std::pair<base::Error, Narrow> SendNarrowed(Loopback& loop, const Wide& wide) {
  // Zero fields of `wide` are not sent, and the copy keeps its sentinels there. The callers go on
  // using the same Loopback after a value that did not fit, so the decoder must pass over the rest
  // of a refused value. EXPECT is used because ASSERT cannot return from a function with a result.
  Narrow narrow = kSentinel;
  EXPECT_TRUE(loop.encoder.Encode(wide).ok());
  base::Error error = loop.decoder.Decode(narrow);
  return {error, narrow};
}

std::string OutOfRange(std::string_view name) {
  return "value for \"" + std::string(name) + "\" out of range";
}

// The two member pointers select the same field in both records. `fits` tells whether the value
// must arrive or be refused under the field's name.
template <typename N, typename W>
void CheckIntegerNarrowing(Loopback& loop, N Narrow::*narrow_field, W Wide::*wide_field,
                           const char* name, std::initializer_list<std::pair<W, bool>> values) {
  for (const auto& [value, fits] : values) {
    SCOPED_TRACE(std::string(name) + " = " + std::to_string(value));
    // With one field set, nothing else is sent that could cause the error.
    Wide wide;
    wide.*wide_field = value;
    auto [error, narrow] = SendNarrowed(loop, wide);
    if (fits) {
      ASSERT_TRUE(error.ok()) << error.text();
      EXPECT_EQ(narrow.*narrow_field, static_cast<N>(value));
    } else {
      EXPECT_EQ(error.text(), OutOfRange(name));
      EXPECT_EQ(narrow.*narrow_field, kSentinel.*narrow_field);  // unchanged
    }
  }
}

// For the widths below 64 bits, the last value that fits and the first one past it are tried, on
// both sides of the signed ranges. The 64-bit fields have no failing case, because the sender has
// no wider integer to offer.
TEST(Narrowing, IntegersOfEveryWidth) {
  Loopback loop;
  using L = std::int64_t;
  using UL = std::uint64_t;
  CheckIntegerNarrowing<std::int8_t, L>(loop, &Narrow::I8, &Wide::I8, "I8",
                                        {{-128, true}, {127, true}, {-129, false}, {128, false}});
  CheckIntegerNarrowing<std::int16_t, L>(
      loop, &Narrow::I16, &Wide::I16, "I16",
      {{-32768, true}, {32767, true}, {-32769, false}, {32768, false}});
  CheckIntegerNarrowing<std::int32_t, L>(
      loop, &Narrow::I32, &Wide::I32, "I32",
      {{-2147483648LL, true}, {2147483647, true}, {-2147483649LL, false}, {2147483648LL, false}});
  CheckIntegerNarrowing<std::int64_t, L>(
      loop, &Narrow::I64, &Wide::I64, "I64",
      {{std::numeric_limits<L>::min(), true}, {std::numeric_limits<L>::max(), true}});
  // Cut to a byte, 256 would be 0 and 300 would be 44, both plausible values, so the check has to
  // be made before the conversion.
  CheckIntegerNarrowing<std::uint8_t, UL>(loop, &Narrow::U8, &Wide::U8, "U8",
                                          {{255, true}, {256, false}, {300, false}});
  CheckIntegerNarrowing<std::uint16_t, UL>(loop, &Narrow::U16, &Wide::U16, "U16",
                                           {{65535, true}, {65536, false}});
  // The 64-bit maximum cut to 32 bits is 4294967295, the very number that is accepted in the first
  // case.
  CheckIntegerNarrowing<std::uint32_t, UL>(
      loop, &Narrow::U32, &Wide::U32, "U32",
      {{4294967295ULL, true}, {4294967296ULL, false}, {std::numeric_limits<UL>::max(), false}});
  CheckIntegerNarrowing<std::uint64_t, UL>(loop, &Narrow::U64, &Wide::U64, "U64",
                                           {{std::numeric_limits<UL>::max(), true}});
}

TEST(Narrowing, FloatingPointAndComplex) {
  Loopback loop;
  // The largest finite float. The next double above it is refused although rounding would bring it
  // back to this value, so the limit applies to the number as sent. Infinities pass, and so does a
  // loss of precision: 1e-50 becomes 0 and 0.1 is rounded.
  const double max32 = 3.4028234663852886e+38;
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    bool fits;
  } floats[] = {
      {max32, true},  {-max32, true}, {std::nextafter(max32, inf), false},
      {-1e39, false}, {inf, true},    {-inf, true},
      {1e-50, true},  {0.1, true},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.value);
    Wide wide;
    wide.F32 = c.value;
    auto [error, narrow] = SendNarrowed(loop, wide);
    if (c.fits) {
      ASSERT_TRUE(error.ok()) << error.text();
      EXPECT_EQ(narrow.F32, static_cast<float>(c.value));
    } else {
      EXPECT_EQ(error.text(), OutOfRange("F32"));
      EXPECT_EQ(narrow.F32, kSentinel.F32);
    }
  }

  // NaN stands apart from the table because it is unequal to itself, so the comparison used there
  // would fail even for a correct result.
  Wide nan;
  nan.F32 = std::nan("");
  auto [nan_error, nan_narrow] = SendNarrowed(loop, nan);
  ASSERT_TRUE(nan_error.ok()) << nan_error.text();
  EXPECT_TRUE(std::isnan(nan_narrow.F32));

  // 1e300 is far beyond a float, but the limit depends on the field that receives the value, and
  // this one is a double.
  Wide big64;
  big64.F64 = 1e300;
  auto [f64_error, f64_narrow] = SendNarrowed(loop, big64);
  ASSERT_TRUE(f64_error.ok());
  EXPECT_EQ(f64_narrow.F64, 1e300);

  // Either part alone is enough to refuse the number, and then neither part is stored. An infinite
  // part is accepted, as it is for a plain float.
  const struct {
    std::complex<double> value;
    bool fits;
  } complexes[] = {{{1e39, 0}, false}, {{0, -1e39}, false}, {{max32, -inf}, true}};
  for (const auto& [value, fits] : complexes) {
    SCOPED_TRACE(value.real());
    Wide wide;
    wide.C64 = value;
    auto [error, narrow] = SendNarrowed(loop, wide);
    if (fits) {
      ASSERT_TRUE(error.ok()) << error.text();
      EXPECT_EQ(narrow.C64, std::complex<float>(value));
    } else {
      EXPECT_EQ(error.text(), OutOfRange("C64"));
      EXPECT_EQ(narrow.C64, kSentinel.C64);
    }
  }
}

// An element has no name of its own, so the error names the field that holds it; a single value
// has no field either and is named by the local type that was too small.
TEST(Narrowing, ElementsAndSingleValuesNameWhatOverflowed) {
  Loopback loop;
  Wide list;
  list.Smalls = {1, 300};
  EXPECT_EQ(SendNarrowed(loop, list).first.text(), OutOfRange("element of Smalls"));
  Wide array;
  array.Pair = {1, 256};
  EXPECT_EQ(SendNarrowed(loop, array).first.text(), OutOfRange("element of Pair"));
  // This value comes after two refused ones on the same stream, and its type was defined ahead of
  // them.
  Wide fine;
  fine.Smalls = {-128, 127};
  fine.Pair = {255, 0};
  auto [error, narrow] = SendNarrowed(loop, fine);
  ASSERT_TRUE(error.ok()) << error.text();
  EXPECT_EQ(narrow.Smalls, (std::vector<std::int8_t>{-128, 127}));
  EXPECT_EQ(narrow.Pair, (std::array<std::uint8_t, 2>{255, 0}));

  // All three are on the stream before the first is read, so each refusal must use up exactly its
  // own message for the next call to meet the right value.
  ASSERT_TRUE(loop.encoder.Encode(std::int64_t{300}).ok());
  ASSERT_TRUE(loop.encoder.Encode(std::uint64_t{70000}).ok());
  ASSERT_TRUE(loop.encoder.Encode(1e39).ok());
  std::int8_t i8 = 1;
  std::uint16_t u16 = 2;
  float f32 = 3;
  EXPECT_EQ(loop.decoder.Decode(i8).text(), OutOfRange("int8"));
  EXPECT_EQ(loop.decoder.Decode(u16).text(), OutOfRange("uint16"));
  EXPECT_EQ(loop.decoder.Decode(f32).text(), OutOfRange("float32"));
  EXPECT_EQ(i8, 1);
  EXPECT_EQ(u16, 2);
  EXPECT_EQ(f32, 3);
}

// ---------------------------------------------------------------------------------------------
// The encoder: one write per message, failures, and several threads on one stream.

TEST(Encoder, RefusesWhatCannotBeWritten) {
  wire::TypeRegistry registry;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, registry);

  // The first reference knows its type and refers to nothing, the second has not even a type. Both
  // are refused with the same text and before anything is written.
  EXPECT_EQ(encoder.Encode(wire::NullRef<remote::Request>()).text(),
            Wired("cannot encode nil value"));
  EXPECT_EQ(encoder.Encode(wire::ConstValueRef()).text(), Wired("cannot encode nil value"));
  EXPECT_TRUE(sink.writes().empty());

  // Such a record cannot be described: nothing of it goes out, not even a definition.
  EXPECT_EQ(encoder.Encode(Hidden{5}).text(), Wired("type wiretest.Hidden has no exported fields"));
  EXPECT_TRUE(sink.writes().empty());
}

TEST(Encoder, ANilListElementFailsAfterTheDefinitionsWhichStayAnnounced) {
  wire::TypeRegistry registry;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, registry);
  Pointers bad;
  // The good element comes first, so the null one is met when part of the value has already been
  // encoded. None of that part may reach the sink.
  bad.Items.push_back(std::make_unique<Inner>(Inner{1, "a"}));
  bad.Items.push_back(nullptr);
  EXPECT_EQ(encoder.Encode(bad).text(), Wired("encodeArray: nil element"));
  // The sink must have received something, or the loop over its writes would pass without checking
  // anything. A negative number marks a definition, so the value itself was held back.
  ASSERT_FALSE(sink.writes().empty());
  for (const std::string& message : sink.writes())
    EXPECT_LT(TypeIdOf(message), 0);

  sink.Clear();
  // An element that exists but has nothing set is fine; only the null pointer was at fault. Since
  // the receiver already has the definitions, a single message with the positive number 64 goes
  // out.
  bad.Items[1] = std::make_unique<Inner>();
  ASSERT_TRUE(encoder.Encode(bad).ok());
  ASSERT_EQ(sink.writes().size(), 1u);  // no definition again
  EXPECT_EQ(TypeIdOf(sink.writes()[0]), 64);
}

TEST(Encoder, TheRecordsThatDescribeTypesAreNeverDefined) {
  wire::TypeRegistry registry;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, registry);
  // The types used to describe types are known to both sides beforehand, so the value goes out
  // alone under its built-in number. Otherwise a definition would itself need a definition.
  ASSERT_TRUE(encoder.Encode(wire::TypeHeader{"Request", 64}).ok());
  ASSERT_EQ(sink.writes().size(), 1u);
  EXPECT_EQ(TypeIdOf(sink.writes()[0]), wire::kTypeHeaderId);
  // Built as a named value: g++ 12 at -O3 falsely reports the header's name as maybe
  // uninitialized when this nested aggregate is a temporary.
  wire::RecordDescription description;
  description.Header = {"R", 65};
  description.Fields.push_back({"A", 2});
  ASSERT_TRUE(encoder.Encode(description).ok());
  ASSERT_EQ(sink.writes().size(), 2u);
  EXPECT_EQ(TypeIdOf(sink.writes()[1]), wire::kRecordDescriptionId);
}

TEST(Encoder, ASinkErrorIsReturnedUnchangedAndTheTypeIsNotAnnounced) {
  wire::TypeRegistry registry;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, registry);
  const base::Error broken = base::Error::Failure("broken pipe");
  sink.FailWith(broken);
  EXPECT_EQ(encoder.Encode(remote::Request{"ChatServer.GetHistory", 0}), broken);

  // A default Error means success, so the sink works again. The two writes are the definition,
  // -64, and the value, 64: had the failed attempt counted as an announcement, the value would
  // come alone and the receiver could not read it.
  sink.FailWith(base::Error());
  ASSERT_TRUE(encoder.Encode(remote::Request{"ChatServer.GetHistory", 0}).ok());
  ASSERT_EQ(sink.writes().size(), 2u);
  EXPECT_EQ(TypeIdOf(sink.writes()[0]), -64);
  EXPECT_EQ(TypeIdOf(sink.writes()[1]), 64);
}

TEST(Encoder, EachMessageIsOneWriteAndThreadsNeverInterleave) {
  wire::TypeRegistry registry;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, registry);
  constexpr int kThreads = 4;
  constexpr int kValues = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the encoder is
    // shared on purpose.
    threads.emplace_back([&encoder, t] {
      for (int i = 0; i < kValues; ++i) {
        const SendMessageArgs args{"thread" + std::to_string(t), std::to_string(i)};
        EXPECT_TRUE(encoder.Encode(args).ok());
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  // The definition must appear once, although all four threads may start with a type that has not
  // been announced yet.
  ASSERT_EQ(sink.writes().size(), 1u + kThreads * kValues);
  for (const std::string& message : sink.writes()) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
    const auto count = wire::ReadUint(data, message.size());
    ASSERT_EQ(count.status, wire::UintStatus::kOk);
    // The length of the count plus the bytes it promises must fill the write exactly: no message
    // is split over two writes, and no write holds two.
    EXPECT_EQ(count.length + count.value, message.size());
  }

  Reader reader(sink.bytes());
  // Messages of different threads may come in any order, but those of one thread must keep theirs,
  // so each thread has its own counter of the number expected next.
  std::vector<int> next(kThreads, 0);
  for (int i = 0; i < kThreads * kValues; ++i) {
    SendMessageArgs args;
    ASSERT_TRUE(reader.decoder.Decode(args).ok());
    // The last character of the Sender is the thread's number, which works for up to ten threads.
    const int t = args.Sender.back() - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(args.Content, std::to_string(next[t]++));
  }
  // An empty reference is enough here, because with no message left there is nothing to store.
  EXPECT_EQ(reader.decoder.Decode(wire::ValueRef()), base::EndOfStream());
}

TEST(Decoder, ThreadsSharingADecoderEachTakeWholeValues) {
  constexpr int kValues = 400;
  Loopback loop;
  // Everything is written before the readers start, so the end of the stream means that all values
  // have been taken and not that a reader was faster than the writer.
  for (int i = 0; i < kValues; ++i) {
    ASSERT_TRUE(loop.encoder.Encode(SendMessageArgs{"s", std::to_string(i)}).ok());
  }
  constexpr int kThreads = 4;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to a list of its own, so the results need no lock. `seen` got its full
    // size beforehand and does not grow, which keeps the references valid.
    threads.emplace_back([&loop, &mine = seen[t]] {
      for (;;) {
        SendMessageArgs args;
        const base::Error error = loop.decoder.Decode(args);
        // Every thread has to meet the end for itself, so the decoder must go on reporting it
        // after the first time; otherwise the remaining threads would not stop.
        if (error.Is(base::Error::Code::kEndOfStream)) return;
        EXPECT_TRUE(error.ok()) << error.text();
        EXPECT_EQ(args.Sender, "s");
        mine.push_back(args.Content);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // The content of a message is its index, so a value handed to two threads fails the assertion in
  // the loop, and a lost one makes the final count fall short of 400.
  std::vector<bool> found(kValues, false);
  for (const auto& mine : seen) {
    for (const std::string& content : mine) {
      const int i = std::stoi(content);
      ASSERT_FALSE(found[i]) << i;
      found[i] = true;
    }
  }
  EXPECT_EQ(std::count(found.begin(), found.end(), true), kValues);
}

}  // namespace
}  // namespace wiretest
