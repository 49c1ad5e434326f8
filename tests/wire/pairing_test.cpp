// Received definitions and pairing: a server's definitions under numbers of its own choosing, with
// forward references, duplicates and trailing bytes; received records paired with local ones by
// field name; every mismatch; extra received fields skipped exactly; and matchers built once per
// local type, number and stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chat/records.h"
#include "remote/call_headers.h"
#include "test_records.h"
#include "wire_test_util.h"

namespace wiretest {
namespace {

using chat::GetHistoryReply;
using chat::Message;
using chat::SendMessageReply;
using remote::Response;

// These three definitions are kept as literal bytes so that the output of RecordDef and ListDef
// can be compared with something the helpers did not produce. They form a chain: 65 refers to 67,
// and 67 refers to 66.
const char* const kDefinition65 =
    "2A FF 81 03 01 01 0F 47 65 74 48 69 73 74 6F 72 79 52 65 70 6C 79 01 FF 82 00 01 01 01 07 48"
    "69 73 74 6F 72 79 01 FF 86 00 00 00";
const char* const kDefinition67 =
    "1F FF 85 02 01 01 10 5B 5D 73 68 61 72 65 64 2E 4D 65 73 73 61 67 65 01 FF 86 00 01 FF 84 00"
    "00";
const char* const kDefinition66 =
    "2C FF 83 03 01 01 07 4D 65 73 73 61 67 65 01 FF 84 00 01 02 01 06 53 65 6E 64 65 72 01 0C 00"
    "01 07 43 6F 6E 74 65 6E 74 01 0C 00 00 00";
// History {a: b}, {"" : ""}, as a value body.
const char* const kTwoMessagesBody = "01 02 01 01 61 01 01 62 00 00 00";
// What kTwoMessagesBody decodes to. The second message has two empty texts, so it also shows that
// an entry with no fields sent still counts as an element.
const std::vector<Message> kTwoMessages = {{"a", "b"}, {"", ""}};

// The definitions arrive as 65, 67, 66, so the first two name numbers that are still unknown when
// they are read. References can therefore be resolved only once a value needs them; a decoder that
// resolved them on arrival would fail here.
TEST(ReceivedDefinitions, ForwardReferencesInTheServersOrder) {
  const std::string bytes = Hex(kDefinition65) + Hex(kDefinition67) + Hex(kDefinition66) +
                            Value(65, Hex(kTwoMessagesBody));
  // The tests below build their streams with these helpers, so their output is first held against
  // the literal bytes.
  EXPECT_EQ(ToHex(RecordDef(65, "GetHistoryReply", {{"History", 67}})), ToHex(Hex(kDefinition65)));
  EXPECT_EQ(ToHex(ListDef(67, "[]shared.Message", 66)), ToHex(Hex(kDefinition67)));
  EXPECT_EQ(ToHex(RecordDef(66, "Message", {{"Sender", 6}, {"Content", 6}})),
            ToHex(Hex(kDefinition66)));

  // Lent in pieces too small for a whole message, the messages are read instead, with lent and
  // read ones mixed in one stream.
  for (const Lending lending : {Lending::kNo, Lending::kYes}) {
    // The piece size must not change the result. One and three bytes split messages in many
    // places, while bytes.size() can hand over the whole stream at once.
    for (std::size_t per_read : {std::size_t{1}, std::size_t{3}, std::size_t{40}, bytes.size()}) {
      SCOPED_TRACE(std::to_string(per_read) + ", " + LendingName(lending));
      Reader reader(bytes, per_read, lending);
      GetHistoryReply reply;
      ASSERT_TRUE(reader.decoder.Decode(reply).ok());
      EXPECT_EQ(reply.History, kTwoMessages);
      // Reaching the end of the stream shows that the first Decode consumed all three definitions
      // and the value, with nothing left over.
      EXPECT_EQ(reader.decoder.Decode(reply), base::EndOfStream());
    }
  }
}

// A whole reply as a server sends it: header definition and value, then the body's definitions
// and value.
std::string ReplyStream(const ServerNumbers& n, std::string_view reply_name,
                        std::int32_t reply_header_id) {
  // Rec takes pairs of field index and value, so the header value leaves out Error, index 2. In
  // the body, the reply names n.history before that list is defined and the list names n.message
  // before that record is, so forward references occur whichever numbers are chosen.
  return RecordDef(n.response, "Response", {{"ServiceMethod", 6}, {"Seq", 3}, {"Error", 6}}) +
         Value(n.response, Rec({{0, Str("ChatServer.GetHistory")}, {1, U(9)}})) +
         RecordDef(n.get_history_reply, reply_name, {{"History", n.history}}, reply_header_id) +
         ListDef(n.history, "[]shared.Message", n.message) +
         RecordDef(n.message, "Message", {{"Sender", 6}, {"Content", 6}}) +
         Value(n.get_history_reply, Hex(kTwoMessagesBody));
}

// Names and numbers in a definition are the sender's choice, and values find their type by the
// number it was defined under. The 0 in each set of numbers sits in the slot that ReplyStream does
// not use. 2147483647 is the largest std::int32_t, the type that holds these numbers.
TEST(ReceivedDefinitions, AnyNumbersNamesAndHeaderNumbersAreAccepted) {
  const struct {
    const char* name;
    ServerNumbers numbers;
    const char* reply_name;
    std::int32_t header_id;  // 0: the number it is defined under
  } cases[] = {
      {"consecutive", {64, 65, 0, 67, 66}, "GetHistoryReply", 0},
      {"neither consecutive nor ascending", {2000, 300, 0, 90, 1000}, "GetHistoryReply", 0},
      {"largest numbers", {2147483647, 2147483646, 0, 2147483645, 64}, "GetHistoryReply", 0},
      {"other header name", {64, 65, 0, 67, 66}, "SomethingElse", 0},
      {"other header number", {64, 65, 0, 67, 66}, "GetHistoryReply", 500},
      {"empty name", {64, 65, 0, 67, 66}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the row with 500, the number inside the definition's header differs from 65, the number
    // it is defined under. The value is sent under 65 and must still decode, so the inner number
    // cannot be the one used for lookup.
    const std::int32_t header_id = c.header_id ? c.header_id : c.numbers.get_history_reply;
    Reader reader(ReplyStream(c.numbers, c.reply_name, header_id));
    Response response;
    GetHistoryReply reply;
    // The header has to be decoded first, because values are read strictly in stream order.
    ASSERT_TRUE(reader.decoder.Decode(response).ok());
    EXPECT_EQ(response.ServiceMethod, "ChatServer.GetHistory");
    EXPECT_EQ(response.Seq, 9u);
    const base::Error error = reader.decoder.Decode(reply);
    ASSERT_TRUE(error.ok()) << error.text();
    EXPECT_EQ(reply.History, kTwoMessages);
  }
}

// A skip has no local type to go by, so it walks the value using the received definitions alone.
// For number 72, the body 01 01 79 01 02 02 04 00 is: step to field Y, a text of one byte, step to
// field Z, a list of two integers (1 and 2, folded to 2 and 4), then the 0 that ends the record.
TEST(ReceivedDefinitions, ADiscardedBodyNeedsOnlyItsDefinitions) {
  // Discarded bodies of record types with no name, no fields, or fields the client never heard of.
  Reader reader(RecordDef(70, "", {{"X", 2}}) + Value(70, Hex("01 05 00")) +
                RecordDef(71, "Empty", {}) + Value(71, Hex("00")) +
                RecordDef(72, "Odd", {{"Y", 6}, {"Z", 73}}) + ListDef(73, "", 2) +
                Value(72, Hex("01 01 79 01 02 02 04 00")) + Value(70, Hex("00")));
  // The stream holds four values, of 70, 71, 72 and 70 again. Definitions in front of a value are
  // taken in by the call that reaches it, so they need no call of their own.
  for (int i = 0; i < 4; ++i) {
    const base::Error error = reader.decoder.Skip();
    EXPECT_TRUE(error.ok()) << i << ": " << error.text();
  }
  EXPECT_EQ(reader.decoder.Skip(), base::EndOfStream());
}

// A refused definition costs one failing Decode, and the following call carries on with the next
// message. The calls below therefore follow the stream step by step: value, second definition of
// 70, value, definition of 63, definition of 1, value. Numbers 63 and 1 are refused although
// nothing earlier in this stream defined them.
TEST(ReceivedDefinitions, DuplicatesAreRefusedAndTheFirstDefinitionStays) {
  const ServerNumbers n{.get_history_reply = 70, .history = 72, .message = 73};
  const std::string first = RecordDef(70, "GetHistoryReply", {{"History", 72}}) + MessageDefs(n);
  Reader reader(first + Value(70, Hex(kTwoMessagesBody)) + RecordDef(70, "Other", {{"X", 6}}) +
                Value(70, Hex(kTwoMessagesBody)) + Msg(I(-63) + Hex("03 01 00 00 00")) +
                RecordDef(1, "Bool", {}) + Value(70, Hex("01 01 00 00")));
  GetHistoryReply reply;
  ASSERT_TRUE(reader.decoder.Decode(reply).ok());
  EXPECT_EQ(reader.decoder.Decode(reply).text(), Wired("duplicate type received"));
  ASSERT_TRUE(reader.decoder.Decode(reply).ok());  // still the first definition of 70
  EXPECT_EQ(reply.History, kTwoMessages);
  EXPECT_EQ(reader.decoder.Decode(reply).text(), Wired("duplicate type received"));  // 63
  EXPECT_EQ(reader.decoder.Decode(reply).text(), Wired("duplicate type received"));  // 1
  // Emptied so that the single entry expected below can have come only from the last value, whose
  // list holds one message with no fields sent.
  reply = {};
  ASSERT_TRUE(reader.decoder.Decode(reply).ok());
  EXPECT_EQ(reply.History, std::vector<Message>(1));
}

// The surplus byte is noticed after the definition has been taken in, so the first Decode fails
// while number 80 is already known. The second Decode then reads the value without another
// definition. Dropping one character with substr(1) removes the old count, which is one byte
// because the message is shorter than 128 bytes, and Msg puts the new count in front.
TEST(ReceivedDefinitions, ExtraBytesAfterADefinitionFailButTheDefinitionIsStored) {
  const std::string definition = RecordDef(80, "Response", {{"Seq", 3}});
  // The same definition message with one more byte inside it.
  const std::string padded = Msg(definition.substr(1) + Hex("00"));
  Reader reader(padded + Value(80, Hex("01 07 00")));
  Response response;
  const base::Error error = reader.decoder.Decode(response);
  EXPECT_EQ(error.text(), "extra data in buffer");
  ASSERT_TRUE(reader.decoder.Decode(response).ok());
  EXPECT_EQ(response.Seq, 7u);
}

// ---------------------------------------------------------------------------------------------
// Mismatches between received and local types.

struct MismatchCase {
  const char* name;
  std::string stream;
  // Selects the local destination, since the same stream can succeed or fail depending on what it
  // is decoded into. kDiscard stands for Skip, which has no destination.
  enum { kResponse, kGetHistory, kSendMessage, kDiscard, kString, kInt64 } into;
  std::string error;
};

// Number 80 is the record under test, while 81 and 82 are kept for the message list and its
// element. Field errors name the local type, not the received one: Seq sent as number 2, a signed
// integer, is reported as uint64. The rows with an empty field name show that Skip checks names
// too, even though it pairs nothing.
TEST(Pairing, MismatchesFailWithTheirTexts) {
  const ServerNumbers n{.history = 81, .message = 82};
  const std::string messages = MessageDefs(n);
  const MismatchCase cases[] = {
      {"Seq of number 2",
       RecordDef(80, "Response", {{"ServiceMethod", 6}, {"Seq", 2}, {"Error", 6}}) +
           Value(80, Hex("02 02 00")),
       MismatchCase::kResponse, Wired("wrong type (uint64) for received field Response.Seq")},
      {"Success of number 2",
       RecordDef(80, "SendMessageReply", {{"Success", 2}}) + Value(80, Hex("01 02 00")),
       MismatchCase::kSendMessage,
       Wired("wrong type (bool) for received field SendMessageReply.Success")},
      {"History of number 6",
       RecordDef(80, "GetHistoryReply", {{"History", 6}}) + Value(80, Hex("01 01 61 00")),
       MismatchCase::kGetHistory,
       Wired("wrong type ([]shared.Message) for received field GetHistoryReply.History")},
      {"History of texts",
       RecordDef(80, "GetHistoryReply", {{"History", 81}}) + ListDef(81, "[]string", 6) +
           Value(80, Hex("01 01 01 61 00")),
       MismatchCase::kGetHistory,
       Wired("type mismatch in decoder: want struct type shared.Message; got non-struct")},
      {"extra field of a number never defined",
       RecordDef(80, "GetHistoryReply", {{"Extra", 99}, {"History", 81}}) + messages +
           Value(80, Hex("02 01 00 00")),
       MismatchCase::kGetHistory, Wired("bad data: undefined type <nil>")},
      {"empty field name",
       RecordDef(80, "Response", {{"", 6}, {"Seq", 3}}) + Value(80, Hex("02 01 00")),
       MismatchCase::kResponse, Wired("empty name for remote field of type Response")},
      {"empty field name, discarded",
       RecordDef(80, "Response", {{"Seq", 3}, {"", 6}}) + Value(80, Hex("01 01 00")),
       MismatchCase::kDiscard, Wired("empty name for remote field of type Response")},
      {"no field matched",
       RecordDef(80, "GetHistoryReply", {{"Messages", 81}}) + messages +
           Value(80, Hex("01 01 00 00")),
       MismatchCase::kGetHistory,
       Wired("type mismatch: no fields matched compiling decoder for GetHistoryReply")},
      {"a record from a predefined number", Value(6, Hex("00 01 61")), MismatchCase::kGetHistory,
       Wired("type mismatch in decoder: want struct type shared.GetHistoryReply; got non-struct")},
      {"a record from a list", messages + Value(81, Hex("00 00")), MismatchCase::kGetHistory,
       Wired("type mismatch in decoder: want struct type shared.GetHistoryReply; got non-struct")},
      {"a record of an undefined number", Value(70, Hex("00")), MismatchCase::kResponse,
       Wired("unknown type id or corrupted data")},
      {"text from unsigned", Value(3, Hex("00 05")), MismatchCase::kString,
       Wired("decoding into local type string, received remote type uint")},
      {"integer from a received record",
       RecordDef(80, "Response", {{"Seq", 3}}) + Value(80, Hex("01 01 00")), MismatchCase::kInt64,
       Wired("decoding into local type int64, received remote type Response")},
      {"integer from an undefined number", Value(90, Hex("00 02")), MismatchCase::kInt64,
       Wired("decoding into local type int64, received remote type unknown type")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(c.stream);
    Response response;
    GetHistoryReply get;
    SendMessageReply send;
    std::string text;
    std::int64_t number = 0;
    base::Error error;
    // Decode is chosen by the static type of its argument, so the enum has to be turned into
    // separate calls here.
    switch (c.into) {
      case MismatchCase::kResponse:
        error = reader.decoder.Decode(response);
        break;
      case MismatchCase::kGetHistory:
        error = reader.decoder.Decode(get);
        break;
      case MismatchCase::kSendMessage:
        error = reader.decoder.Decode(send);
        break;
      case MismatchCase::kDiscard:
        error = reader.decoder.Skip();
        break;
      case MismatchCase::kString:
        error = reader.decoder.Decode(text);
        break;
      case MismatchCase::kInt64:
        error = reader.decoder.Decode(number);
        break;
    }
    // The whole text is compared, so a change of wording in the decoder's errors has to be matched
    // in the table.
    EXPECT_EQ(error.text(), c.error);
  }
}

// The definition is sent once and followed by two values. The second value meets the same mismatch
// and has to give the same text, not the leftovers of a half-built matcher. The end of the stream
// after that shows that a failed Decode still consumes its message.
TEST(Pairing, AFailedMatcherIsNotKeptAndFailsTheSameWayAgain) {
  const std::string definition =
      RecordDef(80, "Response", {{"ServiceMethod", 6}, {"Seq", 2}, {"Error", 6}});
  Reader reader(definition + Value(80, Hex("02 02 00")) + Value(80, Hex("02 02 00")));
  Response response;
  const std::string text = Wired("wrong type (uint64) for received field Response.Seq");
  EXPECT_EQ(reader.decoder.Decode(response).text(), text);
  EXPECT_EQ(reader.decoder.Decode(response).text(), text);
  EXPECT_EQ(reader.decoder.Decode(response), base::EndOfStream());
}

TEST(Pairing, FieldsArePairedByExactName) {
  // "sender" differs from Sender only in its first letter: it is skipped.
  Reader reader(RecordDef(80, "Message", {{"sender", 6}, {"Content", 6}}) +
                Value(80, Rec({{0, Str("x")}, {1, Str("y")}})));
  // The starting contents tell the outcomes apart: "keep" must survive because no received field
  // matches Sender, and "old" must be replaced by the received Content.
  Message message{"keep", "old"};
  ASSERT_TRUE(reader.decoder.Decode(message).ok());
  EXPECT_EQ(message, (Message{"keep", "y"}));

  // Received fields in another order than the local ones.
  Reader reordered(RecordDef(80, "Message", {{"Content", 6}, {"Sender", 6}}) +
                   Value(80, Rec({{0, Str("c")}, {1, Str("s")}})));
  // Field indexes follow the received definition, so index 0 is Content here. Pairing by position
  // would swap the two texts.
  ASSERT_TRUE(reordered.decoder.Decode(message).ok());
  EXPECT_EQ(message, (Message{"s", "c"}));
}

// A received record with no fields at all is accepted, unlike one that has fields of which none
// match, which the mismatch table expects to fail. The destination starts out filled so that any
// clearing would show.
TEST(Pairing, ARecordWithoutFieldsLeavesTheDestinationAsItWas) {
  Reader reader(RecordDef(80, "SendMessageReply", {}) + Value(80, Hex("00")));
  SendMessageReply reply{true, {{"a", "b"}}};
  ASSERT_TRUE(reader.decoder.Decode(reply).ok());
  EXPECT_TRUE(reply.Success);
  EXPECT_EQ(reply.History, (std::vector<Message>{{"a", "b"}}));
}

// ---------------------------------------------------------------------------------------------
// Received fields that the local record lacks are skipped exactly.

struct ExtraFieldCase {
  const char* name;
  std::string definitions;  // of the extra field's type, when it needs any
  // Numbers 1 to 8 are built into the encoding and need no definition. The larger ones must be
  // defined by the definitions text, which may come before or after its use as long as it precedes
  // the value.
  std::int32_t id;          // the extra field's number
  std::string value;        // the extra field's value
};

// The values cover the shapes a skip has to measure without a local type. A complex number is two
// number forms in a row. An interface value is a name, a type number, a byte count and that many
// bytes, while an absent one is just an empty name. Self-encoded values are a count and opaque
// bytes. Numbers start at 90 to stay clear of 80, 81 and 82 in the test that uses them; repeats
// such as 92 do not clash because each case gets its own stream.
std::vector<ExtraFieldCase> ExtraFields() {
  // Meta refers to list 92, so skipping it means following a nested definition. The list of
  // records reuses both the definitions and the value, and adds an empty record as its second
  // element.
  const std::string meta =
      RecordDef(91, "Meta", {{"A", 2}, {"B", 6}, {"C", 92}}) + ListDef(92, "[]int", 2);
  const std::string meta_value = Rec({{0, I(-5)}, {1, Str("x")}, {2, U(2) + I(1) + I(2)}});
  return {
      {"signed integer", "", 2, I(-1000)},
      {"unsigned integer", "", 3, U(std::uint64_t{1} << 40)},
      {"boolean", "", 1, U(1)},
      {"floating point", "", 4, Hex("FE F0 3F")},
      {"complex", "", 7, Hex("FE F0 3F 40")},
      {"text", "", 6, Str("some text")},
      {"bytes", "", 5, Str(std::string("\x00\x01\x02", 3))},
      {"map", MapDef(90, "map[string]int", 6, 2), 90, U(2) + Str("k") + I(1) + Str("") + I(0)},
      {"nested record", meta, 91, meta_value},
      {"list of records", meta + ListDef(93, "[]Meta", 91), 93, U(2) + meta_value + Rec({})},
      {"list of texts", ListDef(94, "[]string", 6), 94, U(3) + Str("a") + Str("") + Str("ccc")},
      {"fixed array", ArrayDef(95, "[2]float64", 4, 2), 95, U(2) + U(0) + Hex("FE F0 3F")},
      {"map of lists", ListDef(92, "[]int", 2) + MapDef(96, "map[int][]int", 2, 92), 96,
       U(1) + I(3) + U(2) + I(4) + I(5)},
      {"absent interface value", "", 8, U(0)},
      {"interface value", "", 8, Str("int") + I(2) + U(2) + Hex("00 0A")},
      {"self-encoded value", Definition(97, 4, Rec({{0, Header("Stamp", 97)}})), 97,
       Str("\x01\x02\x03")},
      {"self-encoded text form", Definition(98, 6, Rec({{0, Header("Name", 98)}})), 98, Str("abc")},
  };
}

// A skip that stops a byte early or late makes whatever follows it misread. With the extra field
// first or in the middle, the known fields after it reveal that; with it last, the next value of
// the stream is there to read on.
TEST(Pairing, ExtraFieldsAreSkippedExactly) {
  const ServerNumbers n{.history = 81, .message = 82};
  for (const ExtraFieldCase& c : ExtraFields()) {
    SCOPED_TRACE(c.name);
    // The extra field first, between two known fields, and last.
    const struct {
      std::vector<FieldDef> fields;
      std::vector<std::pair<int, std::string>> value;
      // It moves with the placement: 1 when Extra comes first, otherwise 0. The second value needs
      // it because it sends Success alone.
      int success;  // the field number of Success
    } placements[] = {
        {{{"Extra", c.id}, {"Success", 1}, {"History", 81}},
         {{0, c.value}, {1, U(1)}, {2, U(1) + Rec({{0, Str("a")}, {1, Str("b")}})}},
         1},
        {{{"Success", 1}, {"Extra", c.id}, {"History", 81}},
         {{0, U(1)}, {1, c.value}, {2, U(1) + Rec({{0, Str("a")}, {1, Str("b")}})}},
         0},
        {{{"Success", 1}, {"History", 81}, {"Extra", c.id}},
         {{0, U(1)}, {1, U(1) + Rec({{0, Str("a")}, {1, Str("b")}})}, {2, c.value}},
         0},
    };
    for (const auto& p : placements) {
      // A new Reader for each placement, since number 80 is defined differently each time and a
      // second definition in one stream would be refused.
      Reader reader(c.definitions + RecordDef(80, "SendMessageReply", p.fields) + MessageDefs(n) +
                    Value(80, Rec(p.value)) + Value(80, Rec({{p.success, U(1)}})));
      SendMessageReply reply;
      const base::Error error = reader.decoder.Decode(reply);
      ASSERT_TRUE(error.ok()) << error.text();
      EXPECT_TRUE(reply.Success);
      EXPECT_EQ(reply.History, (std::vector<Message>{{"a", "b"}}));
      // The next value of the stream still reads.
      reply.Success = false;
      // Success was set back to false, so finding it true again proves that this second value was
      // really read.
      ASSERT_TRUE(reader.decoder.Decode(reply).ok());
      EXPECT_TRUE(reply.Success);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Matchers and skip plans are built once per local type, number and stream.

TEST(Pairing, MatchersAndSkipPlansAreBuiltOncePerStream) {
  // After the opening header and reply, the stream repeats a round of three values: a Response, a
  // GetHistoryReply and a record of 68 that has no local counterpart. The counters may grow the
  // first time a pair of type and number is met, and must then stand still for the remaining
  // rounds.
  const ServerNumbers n{.response = 64, .get_history_reply = 65, .history = 67, .message = 66};
  std::string bytes =
      ReplyStream(n, "GetHistoryReply", 65) + RecordDef(68, "Unused", {{"X", 2}, {"Y", 67}});
  constexpr int kValues = 200;
  for (int i = 0; i < kValues; ++i) {
    bytes += Value(64, Rec({{0, Str("ChatServer.GetHistory")}, {1, U(10 + i)}}));
    bytes += Value(65, Hex(kTwoMessagesBody));
    // Y is a list holding one empty message, so the skip has to go through list 67 and record 66,
    // which the replies also use.
    bytes += Value(68, Rec({{0, I(i)}, {1, U(1) + Rec({})}}));
  }
  // The same local record under a second number of the same stream.
  bytes += RecordDef(69, "GetHistoryReply", {{"History", 67}}) + Value(69, Hex(kTwoMessagesBody));

  Reader reader(bytes);
  Response response;
  GetHistoryReply reply;
  ASSERT_TRUE(reader.decoder.Decode(response).ok());
  ASSERT_TRUE(reader.decoder.Decode(reply).ok());
  // Taken before anything has been skipped, so that plans built for the first skip can be told
  // apart from what the two Decode calls built.
  const wire::DecoderStats after_first = reader.decoder.stats();
  EXPECT_GE(after_first.matchers_built, 3u);  // Response, GetHistoryReply, Message

  // Filled in at the end of round 0, once number 68 has been skipped for the first time.
  wire::DecoderStats after_first_round;
  for (int i = 0; i < kValues; ++i) {
    ASSERT_TRUE(reader.decoder.Decode(response).ok());
    EXPECT_EQ(response.Seq, 10u + i);
    reply = {};
    ASSERT_TRUE(reader.decoder.Decode(reply).ok());
    EXPECT_EQ(reply.History, kTwoMessages);
    if (i == 0) {
      // Checked before the skip: the Response and the reply repeat known types under known
      // numbers, so decoding them must build nothing.
      EXPECT_EQ(reader.decoder.stats().matchers_built, after_first.matchers_built);
    }
    ASSERT_TRUE(reader.decoder.Skip().ok());
    if (i == 0) after_first_round = reader.decoder.stats();
  }
  EXPECT_GT(after_first_round.skip_plans_built, after_first.skip_plans_built);
  // Both counts are compared after all 200 rounds, so rebuilding even once in the 199 later rounds
  // would show.
  EXPECT_EQ(reader.decoder.stats().skip_plans_built, after_first_round.skip_plans_built);
  EXPECT_EQ(reader.decoder.stats().matchers_built, after_first_round.matchers_built);

  ASSERT_TRUE(reader.decoder.Decode(reply).ok());  // number 69
  // Exactly one more: GetHistoryReply under 69 is a new pair, but its History still refers to list
  // 67, so the matcher for Message under 66 is used again.
  EXPECT_EQ(reader.decoder.stats().matchers_built, after_first_round.matchers_built + 1);

  // Another stream builds its own.
  Reader other(ReplyStream(n, "GetHistoryReply", 65));
  // The second Reader starts from zero and ends at the same count as the first did after the same
  // two values, although types and numbers are identical. Matchers therefore belong to one stream,
  // where a number's meaning is fixed by the definitions received in it.
  EXPECT_EQ(other.decoder.stats().matchers_built, 0u);
  ASSERT_TRUE(other.decoder.Decode(response).ok());
  ASSERT_TRUE(other.decoder.Decode(reply).ok());
  EXPECT_EQ(other.decoder.stats().matchers_built, after_first.matchers_built);
}

}  // namespace
}  // namespace wiretest
