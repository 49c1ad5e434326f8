// Hostile input: every failure of reading messages and values, each from a small hand-made input;
// after a failed value the stream stays at the next message; and mutated streams never crash,
// hang or run on past their messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench/hostile_shapes.h"
#include "chat/records.h"
#include "remote/call_headers.h"
#include "test_records.h"
#include "wire_test_util.h"

namespace wiretest {
namespace {

using chat::GetHistoryReply;
using remote::Response;

using DecodeFn = std::function<base::Error(wire::StreamDecoder&)>;

// Makes a function that decodes the next message into a fresh T and hands back just the error. The
// value is dropped when the call ends, so tests that check fields call the decoder directly
// instead.
template <typename T>
DecodeFn Into() {
  return [](wire::StreamDecoder& decoder) {
    T value{};
    return decoder.Decode(value);
  };
}

// The counterpart for Skip: it names no local type, so a case can reach failures that come from
// the wire definitions alone, such as a value whose type number was never defined.
DecodeFn Discard() {
  return [](wire::StreamDecoder& decoder) { return decoder.Skip(); };
}

// ---------------------------------------------------------------------------------------------
// The stream: counts, payloads and the source.

struct StreamCase {
  const char* name;
  std::string bytes;
  // Compared by code as well as by text, because a clean end of the stream and an end in the
  // middle of something must be told apart.
  base::Error error;
  // Rows that leave this out decode into Response, which is enough where the failure comes before
  // the type of the value matters.
  DecodeFn decode = Into<Response>();
};

TEST(HostileStream, FailuresOfReadingMessages) {
  // Complete in itself but followed by no value, so a stream that stops after it has ended too
  // early, unlike an empty stream. It is shorter than 128 bytes, so its length takes one byte; the
  // row that adds an extra byte relies on this when it drops that length with substr(1) and has
  // Msg wrap the rest again.
  const std::string definition = RecordDef(70, "Response", {{"Seq", 3}});
  // A first byte below 0x80 is the number itself; otherwise it is the negated count of the bytes
  // that follow. So 0x80 announces 128 bytes and 0xF7 announces 9, both more than a 64-bit number
  // holds, while 0xF8 announces 8 and is read, here to be refused as a length.
  const StreamCase cases[] = {
      {"empty stream", "", base::EndOfStream()},
      {"count of 0x80", Hex("80"),
       base::Error::Failure(Wired("encoded unsigned integer out of range"))},
      {"count of 0xF7", Hex("F7 01 02 03 04 05 06 07 08 09"),
       base::Error::Failure(Wired("encoded unsigned integer out of range"))},
      // Refused before any payload byte is read: there is none to read.
      {"count of exactly 2^33", U(std::uint64_t{1} << 33),
       base::Error::Failure("invalid message length")},
      {"largest count", Hex("F8 FF FF FF FF FF FF FF FF"),
       base::Error::Failure("invalid message length")},
      {"end inside a count", Hex("FE 01"), base::UnexpectedEndOfStream()},
      {"end inside a payload", Hex("05 FF 8C 00"), base::UnexpectedEndOfStream()},
      {"end after a definition", definition, base::UnexpectedEndOfStream()},
      {"end inside a message after a definition", definition + Hex("04 FF 8C"),
       base::UnexpectedEndOfStream()},
      {"zero-length message", Hex("00"), base::EndOfStream()},
      {"value message without a value", Value(wire::kStringId, ""), base::EndOfStream(),
       Into<std::string>()},
      {"single value without its value", Value(wire::kStringId, Hex("00")), base::EndOfStream(),
       Into<std::string>()},
      {"extra byte after a definition", Msg(definition.substr(1) + Hex("00")),
       base::Error::Failure("extra data in buffer")},
      {"definition of 63", Msg(I(-63) + Hex("03 01 00 00 00")),
       base::Error::Failure(Wired("duplicate type received"))},
      {"definition field beyond the seven", Msg(I(-70) + Hex("08 00")),
       base::Error::Failure(Wired("bad data: field numbers out of bounds"))},
  };
  // The same failures whether the source copies its bytes out or lends them: a lent count is
  // trusted no further than the bytes the source holds.
  for (const Lending lending : {Lending::kNo, Lending::kYes}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + LendingName(lending));
      // A new reader for each row and lending mode: a decoder remembers definitions and where its
      // stream stands, so a shared one would let one row change the result of the next.
      Reader reader(c.bytes, lending);
      const base::Error error = c.decode(reader.decoder);
      EXPECT_EQ(error.code(), c.error.code()) << error.text();
      EXPECT_EQ(error.text(), c.error.text());
    }
  }
}

TEST(HostileStream, ASourceErrorIsReturnedUnchanged) {
  const base::Error reset = base::Error::Failure("connection reset by peer");
  // The source gives out at three different points: before any count, inside a payload (5 bytes
  // promised, 2 sent) and inside a count (0xFE promises two bytes, none follows). Without the
  // error set below, the last two would read as an unexpected end.
  for (const std::string& bytes : {std::string(), Hex("05 FF 82"), Hex("FE")}) {
    SCOPED_TRACE(ToHex(bytes));
    Reader reader(bytes);
    reader.source.SetEndError(reset);
    Response response;
    // The whole error is compared, so wrapping it or adding a prefix on the way up would fail
    // here.
    EXPECT_EQ(reader.decoder.Decode(response), reset);
  }
}

TEST(HostileStream, TheDefinitionOfTheHeaderMayNotFitATypeNumber) {
  // A header number of 2^40 does not fit a type number.
  Reader reader(
      Msg(I(-70) + Rec({{2, Rec({{0, Rec({{0, Str("R")}, {1, I(std::int64_t{1} << 40)}})}})}})));
  Response response;
  // Both ends of the text are checked and the quoted name between them is left open. The number
  // arrives in the header inside the definition, so the failure comes before any value could fill
  // the response.
  const std::string text = reader.decoder.Decode(response).text();
  EXPECT_TRUE(text.starts_with("value for \"")) << text;
  EXPECT_TRUE(text.ends_with("\" out of range")) << text;
}

// ---------------------------------------------------------------------------------------------
// Values: each failure, then the next message of the stream still reads.

// Definitions used by the value cases, under a peer's numbers.
std::string ValueDefinitions() {
  // The order of fields matters, since the cases reach them by delta: in 81, a first delta of 1 is
  // Bytes, 2 Texts, 3 Ints and 4 Triple. Definitions may name numbers that come later (70 names
  // 72, 81 names 83 to 85), so a number need not be known when it is first mentioned. Numbers 30
  // and 90 must stay undefined here, because cases use them as unknown types.
  return RecordDef(80, "Response", {{"ServiceMethod", 6}, {"Seq", 3}, {"Error", 6}}) +
         RecordDef(70, "GetHistoryReply", {{"History", 72}}) +
         MessageDefs({.history = 72, .message = 73}) +
         RecordDef(81, "AllKinds", {{"Bytes", 5}, {"Texts", 83}, {"Ints", 84}, {"Triple", 85}}) +
         ListDef(83, "[]string", 6) + ListDef(84, "[]int32", 2) + ArrayDef(85, "[3]int32", 2, 3) +
         RecordDef(86, "Narrow", {{"U8", 3}});
}

struct ValueCase {
  const char* name;
  // Just the failing message; the test puts the definitions before it and a good message after it.
  std::string message;
  DecodeFn decode;
  std::string error;
  bool exact = true;  // otherwise `error` is a prefix of the text
};

TEST(HostileValues, EachFailureThenTheNextMessage) {
  // The border of the size check for a list of int32: a count of 2^31 passes it and then fails for
  // lack of input, while 2^31 + 1 is refused as too big.
  const std::uint64_t two31 = std::uint64_t{1} << 31;
  // Each field starts with its distance from the previous field number, counted from -1. With the
  // three fields of Response, 04 leads straight to field 3, one past the last; 02 05 02 sets field
  // 1 (Seq) to 5 and then also leads to field 3. For Narrow, the peer declares a plain unsigned
  // field, so 300 is valid on the wire and fails on the 8-bit local field.
  const ValueCase cases[] = {
      {"unsigned integer of 0x80", Value(80, Hex("02 80")), Into<Response>(),
       Wired("encoded unsigned integer out of range")},
      {"unsigned integer cut short", Value(80, Hex("02 FE 01")), Into<Response>(),
       Wired("invalid uint data length 2: exceeds input size 1")},
      {"delta cut short", Value(80, Hex("FC 01")), Into<Response>(),
       Wired("invalid uint data length 4: exceeds input size 1")},
      {"negative delta", Value(80, Hex("F8 80 00 00 00 00 00 00 00")), Into<Response>(),
       Wired("decode: corrupted data: negative delta")},
      {"largest positive delta", Value(80, Hex("01 00 F8 7F FF FF FF FF FF FF FF")),
       Into<Response>(), Wired("bad data: field numbers out of bounds")},
      {"field one past the last", Value(80, Hex("04 00")), Into<Response>(),
       Wired("bad data: field numbers out of bounds")},
      {"field one past the last after a field", Value(80, Hex("02 05 02 00")), Into<Response>(),
       Wired("bad data: field numbers out of bounds")},
      {"non-zero singleton delta", Value(6, Hex("01 01 61")), Into<std::string>(),
       Wired("decode: corrupted data: non-zero delta for singleton")},
      {"text longer than the payload", Value(80, Hex("01 05 61 62")), Into<Response>(),
       Wired("bad string slice length: 5")},
      {"text count of 2^40", Value(80, Hex("01") + U(std::uint64_t{1} << 40)), Into<Response>(),
       Wired("bad string slice length: 1099511627776")},
      {"text count negative", Value(80, Hex("01") + U(~std::uint64_t{0}) + "ab"), Into<Response>(),
       Wired("bad string slice length: "), false},
      {"bytes longer than the payload", Value(81, Hex("01 05 01")), Into<AllKinds>(),
       Wired("bad []uint8 slice length: 5")},
      {"history count 5 with 2 messages", Value(70, Hex("01 05 00 00")), Into<GetHistoryReply>(),
       Wired("decoding array or slice: length exceeds input size (5 elements)")},
      {"texts count 5 with 1 text", Value(81, Hex("02 05 01 61")), Into<AllKinds>(),
       Wired("decoding string array or slice: length exceeds input size (5 elements)")},
      {"text in a list longer than the payload", Value(81, Hex("02 02 01 61 09 62")),
       Into<AllKinds>(), Wired("length of string exceeds input size (9 bytes)")},
      {"list too big", Value(81, Hex("03") + U(two31 + 1)), Into<AllKinds>(),
       Wired("int32 slice too big: 2147483649 elements of 4 bytes")},
      {"list count beyond 64 bits signed", Value(81, Hex("03") + U(std::uint64_t{1} << 63)),
       Into<AllKinds>(), Wired("int32 slice too big: "), false},
      {"list just small enough runs out", Value(81, Hex("03") + U(two31)), Into<AllKinds>(),
       Wired("decoding "), false},
      {"fixed array of another length", Value(81, Hex("04 02 02 04")), Into<AllKinds>(),
       Wired("length mismatch in decodeArray")},
      {"300 into an 8-bit field", Value(86, Hex("01 FE 01 2C")), Into<wiretest::Narrow>(),
       "value for \"U8\" out of range"},
      {"record value of an undefined number", Value(90, Hex("00")), Into<Response>(),
       Wired("unknown type id or corrupted data")},
      {"record value of an unassigned reserved number", Value(30, Hex("00")), Into<Response>(),
       Wired("unknown type id or corrupted data")},
      {"record value of a predefined scalar number", Value(6, Hex("00")), Into<Response>(),
       Wired("type mismatch in decoder: want struct type shared.Response; got non-struct")},
      {"skipped value of an undefined number", Value(90, Hex("00")), Discard(),
       Wired("bad data: undefined type <nil>")},
  };
  for (const Lending lending : {Lending::kNo, Lending::kYes}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + LendingName(lending));
      // The failing value stops at a different place in its payload in different rows, yet the
      // next message must start where the message count says, not where decoding gave up.
      Reader reader(ValueDefinitions() + c.message + Value(80, Rec({{0, Str("after")}, {1, U(7)}})),
                    lending);
      const base::Error error = c.decode(reader.decoder);
      // Rows with a prefix leave the end of the text open, for example how a count beyond the
      // signed 64-bit range is printed.
      if (c.exact) {
        EXPECT_EQ(error.text(), c.error);
      } else {
        EXPECT_TRUE(error.text().starts_with(c.error)) << error.text();
      }
      // A fresh Response, so "after" and 7 can have come from the second message and not from what
      // the failed decode left behind.
      Response response;
      const base::Error next = reader.decoder.Decode(response);
      ASSERT_TRUE(next.ok()) << next.text();
      EXPECT_EQ(response.ServiceMethod, "after");
      EXPECT_EQ(response.Seq, 7u);
    }
  }
}

// A failed decode does not roll back, so a caller must not take the target as untouched. Here 01
// 02 6F 6B sets field 0 to "ok"; the next delta of 2 leads to field 2, Error, whose text count
// 0x80 is malformed.
TEST(HostileValues, FieldsDecodedBeforeAFailureStay) {
  Reader reader(ValueDefinitions() + Value(80, Hex("01 02 6F 6B 02 80")));
  Response response;
  EXPECT_EQ(reader.decoder.Decode(response).text(), Wired("encoded unsigned integer out of range"));
  EXPECT_EQ(response.ServiceMethod, "ok");
}

// ---------------------------------------------------------------------------------------------
// Mutated streams.

// Messages of many kinds, as one stream: the client's own values and a server's replies.
std::string MixedStream() {
  wire::TypeRegistry registry;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, registry);
  AllKinds all;
  all.Text = "text";
  all.Bytes = {1, 2};
  all.Ints = {-1, 1};
  all.Texts = {"a", ""};
  all.Triple = {1, 2, 3};
  all.Counts = {{"k", 5}};
  all.ByKey = {{7, {1, "b"}}};
  all.Ptr = std::make_unique<Inner>(Inner{3, "c"});
  all.Maybe = 4;
  all.Inners = {{5, "d"}};
  all.C128 = {1, 2};
  // EXPECT and not ASSERT: a fatal assertion returns from the function without a value, which does
  // not compile in one that returns a string.
  EXPECT_TRUE(encoder.Encode(all).ok());
  EXPECT_TRUE(encoder.Encode(Node{"r", {{"a", {}}, {"b", {{"c", {}}}}}}).ok());
  // The same value again on the same encoder, so the stream also holds a repeat of a type it has
  // already carried.
  EXPECT_TRUE(encoder.Encode(all).ok());
  // A server's reply written by hand under numbers of its own, which must stay clear of those the
  // encoder gave its types. The payload reads: field 0 with 2 messages; the first has Sender "a"
  // and Content "b", ended by 00; the second is empty, a lone 00; the last 00 ends the reply.
  return sink.bytes() + RecordDef(200, "GetHistoryReply", {{"History", 202}}) +
         ListDef(202, "[]shared.Message", 201) +
         RecordDef(201, "Message", {{"Sender", 6}, {"Content", 6}}) +
         Value(200, Hex("01 02 01 01 61 01 01 62 00 00 00"));
}

TEST(HostileValues, MutatedStreamsEndInErrorValues) {
  const std::string original = MixedStream();
  // The fixed seed gives the same mutations on each run, and the standard fixes the output of
  // mt19937, so a failing round can be repeated.
  std::mt19937 random(20240601);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = original;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // Needs a non-empty string, which the refill at the end of each edit guarantees: three
      // erases could otherwise use up a short stream.
      const std::size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
          break;
        case 2:
          // An erase near the end removes just what is left there, so the count needs no clamping.
          bytes.erase(at, 1 + random() % 3);
          break;
        default:
          bytes.insert(at, 1, static_cast<char>(random()));
          break;
      }
      if (bytes.empty()) bytes = original;
    }
    // Prints the mutated bytes when a check fails, so that the input can be made into a case of
    // its own.
    SCOPED_TRACE(ToHex(bytes));
    Reader reader(bytes);
    // Each Decode consumes at least one message, so the stream runs out within this many calls.
    const std::size_t most = bytes.size() + 1;
    std::size_t calls = 0;
    for (;; ++calls) {
      // Turns a decoder that keeps returning without consuming anything into a test failure
      // instead of an endless loop.
      ASSERT_LE(calls, most);
      base::Error error;
      // The target follows the number of the call, not what the message holds, so values also meet
      // types they were not sent for. In the unedited stream calls 0 and 1 meet their own types,
      // while call 2 reads the second AllKinds into GetHistoryReply.
      switch (calls % 4) {
        case 0:
          error = Into<AllKinds>()(reader.decoder);
          break;
        case 1:
          error = Into<Node>()(reader.decoder);
          break;
        case 2:
          error = Into<GetHistoryReply>()(reader.decoder);
          break;
        default:
          error = reader.decoder.Skip();
          break;
      }
      if (error.ok()) continue;
      EXPECT_FALSE(error.text().empty());
      // A failure in the stream itself leaves it unusable: stop there.
      if (error.Is(base::Error::Code::kEndOfStream) ||
          error.Is(base::Error::Code::kUnexpectedEndOfStream) ||
          error.text() == "invalid message length" ||
          error.text() == Wired("encoded unsigned integer out of range")) {
        // Leaves the loop over calls and so ends the round. Other errors belong to a single value,
        // and the loop goes on with the next message. A malformed number inside a value has the
        // same text as one in a message count, so that ends the round too.
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Limits: each one reached is an error naming it; at the limit itself the stream is read.

struct LimitCase {
  const char* name;
  wire::DecoderLimits limits;
  std::string at_limit;  // read whole within the limits
  std::string beyond;    // one step past them
  std::string error;
};

// Changes one limit and leaves the others at their defaults, so that a case runs into the limit it
// names. The parameter is a plain function pointer, so the lambdas passed in cannot capture
// anything.
wire::DecoderLimits With(void (*set)(wire::DecoderLimits&)) {
  wire::DecoderLimits limits;
  set(limits);
  return limits;
}

// A record definition of n integer fields and then a value that sends none of them: the limit is
// tested on the definition alone, and Skip still has a value to finish on.
std::string Fields(int n) {
  std::vector<FieldDef> fields;
  for (int k = 0; k < n; ++k)
    fields.push_back({"F" + std::to_string(k), 2});
  return RecordDef(70, "Wide", fields) + Value(70, Rec({}));
}

TEST(DecoderLimits, EachLimitReachedIsAnErrorNamingIt) {
  // The 6 bytes are one for the type number, the 00 before a single value, the count 3 and three
  // letters. One more letter makes 7, the smallest payload beyond the limit in the first row.
  const std::string value = Value(6, Hex("00") + Str("abc"));  // a payload of 6 bytes
  // Each pair differs by one step, so both an off-by-one and a limit that is not applied show up.
  // The 30 bytes lie between the size of two small definitions and that of three, so that row
  // depends on what SmallDefinitions produces.
  const LimitCase cases[] = {
      {"message bytes", With([](auto& l) { l.max_message_bytes = 6; }), value,
       Value(6, Hex("00") + Str("abcd")),
       Wired("message of 7 bytes exceeds the limit of 6 bytes (max_message_bytes)")},
      {"nesting", With([](auto& l) { l.max_nesting = 6; }), EmptyListsAtDepth(6, 40),
       EmptyListsAtDepth(7, 40), "invalid nesting depth: more than 6 levels (max_nesting)"},
      {"definitions", With([](auto& l) { l.max_definitions = 3; }), SmallDefinitions(3) + value,
       SmallDefinitions(4) + value,
       Wired("more than 3 type definitions received on one stream (max_definitions)")},
      {"definition bytes", With([](auto& l) { l.max_definition_bytes = 30; }),
       SmallDefinitions(2) + value, SmallDefinitions(3) + value,
       Wired("type definitions of more than 30 bytes received on one stream "
             "(max_definition_bytes)")},
      {"record fields", With([](auto& l) { l.max_record_fields = 3; }), Fields(3), Fields(4),
       Wired("record definition of 4 fields exceeds the limit of 3 fields (max_record_fields)")},
  };
  const std::size_t whole = std::numeric_limits<std::size_t>::max();
  for (const Lending lending : {Lending::kNo, Lending::kYes}) {
    for (const LimitCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + LendingName(lending));
      {
        // Each half has its own registry, source and decoder, because definitions are counted over
        // a whole stream and those of the first half would count against the second.
        wire::TypeRegistry registry;
        StringSource source(c.at_limit, whole, lending);
        wire::StreamDecoder decoder(source, c.limits, registry);
        // Skip keeps no value, so this also shows that the limits hold for messages the program
        // throws away.
        const base::Error error = decoder.Skip();
        EXPECT_TRUE(error.ok()) << error.text();
      }
      wire::TypeRegistry registry;
      StringSource source(c.beyond, whole, lending);
      wire::StreamDecoder decoder(source, c.limits, registry);
      EXPECT_EQ(decoder.Skip().text(), c.error);
    }
  }
}

// A definition must set exactly one kind; one with none or several is refused as it arrives.
TEST(DecoderLimits, ADefinitionOfNoneOrSeveralKindsIsRefused) {
  // This and the map below are each a valid body on their own. The field number in the outer
  // record chooses the kind, 1 for a list and 3 for a map, so setting both makes one definition
  // claim two kinds.
  const std::string list = Rec({{0, Header("[]int", 70)}, {1, I(2)}});
  const std::string map = Rec({{0, Header("map", 70)}, {1, I(2)}, {2, I(2)}});
  const struct {
    const char* name;
    std::string definition;
    std::string error;
  } cases[] = {
      {"no kind", Msg(I(-70) + Rec({})), Wired("invalid definition of type 70: no kind set")},
      {"list and map", Msg(I(-70) + Rec({{1, list}, {3, map}})),
       Wired("invalid definition of type 70: more than one kind set")},
      {"two self-encoded forms",
       Msg(I(-70) + Rec({{4, Rec({{0, Header("T", 70)}})}, {6, Rec({{0, Header("T", 70)}})}})),
       Wired("invalid definition of type 70: more than one kind set")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value after the definition is there to be reached if the definition were accepted; the
    // expected text shows that the decoder stopped at the definition itself.
    Reader reader(c.definition + Value(70, Hex("00 00")));
    EXPECT_EQ(reader.decoder.Skip().text(), c.error);
  }
}

}  // namespace
}  // namespace wiretest
