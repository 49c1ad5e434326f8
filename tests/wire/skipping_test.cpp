// Skipping: whole values without a destination, received fields the local record lacks, records
// that contain themselves, nesting limits, and every error that skipping reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chat/records.h"
#include "remote/call_headers.h"
#include "test_records.h"
#include "wire_test_util.h"

namespace wiretest {
namespace {

using chat::Message;

TEST(Skipping, WholeValuesOfEveryKindKeepTheStreamInStep) {
  Loopback loop;
  AllKinds all;
  all.Text = "t";
  all.Ints = {1, 2};
  all.Counts = {{"k", 1}};
  all.Ptr = std::make_unique<Inner>(Inner{1, "p"});
  all.Inners = {{}, {2, "b"}};
  ASSERT_TRUE(loop.encoder.Encode(all).ok());
  ASSERT_TRUE(loop.encoder.Encode(Node{"r", {{"a", {{"b", {}}}}, {"c", {}}}}).ok());
  ASSERT_TRUE(loop.encoder.Encode(std::vector<Inner>{{1, "x"}, {}}).ok());
  ASSERT_TRUE(
      loop.encoder.Encode(std::map<std::string, std::vector<std::int32_t>>{{"a", {1}}}).ok());
  ASSERT_TRUE(loop.encoder.Encode(std::array<std::string, 2>{"x", ""}).ok());
  ASSERT_TRUE(loop.encoder.Encode(std::string("text")).ok());
  ASSERT_TRUE(loop.encoder.Encode(std::int64_t{-1}).ok());
  ASSERT_TRUE(loop.encoder.Encode(std::complex<double>(1, 2)).ok());
  ASSERT_TRUE(loop.encoder.Encode(std::vector<std::uint8_t>{1, 2, 3}).ok());
  ASSERT_TRUE(loop.encoder.Encode(true).ok());
  ASSERT_TRUE(loop.encoder.Encode(chat::SendMessageArgs{"last", "one"}).ok());

  for (int i = 0; i < 10; ++i) {
    const base::Error error = loop.decoder.Skip();
    ASSERT_TRUE(error.ok()) << i << ": " << error.text();
  }
  chat::SendMessageArgs last;
  ASSERT_TRUE(loop.decoder.Decode(last).ok());
  EXPECT_EQ(last, (chat::SendMessageArgs{"last", "one"}));
  EXPECT_EQ(loop.decoder.Skip(), base::EndOfStream());
}

// A tree `depth` levels deep, each level holding a leaf and the next level.
Node Tree(int depth) {
  Node node{"level" + std::to_string(depth), {}};
  if (depth > 0) node.Children = {Node{"leaf", {}}, Tree(depth - 1)};
  return node;
}

TEST(Skipping, ARecordThatContainsItselfDecodesAndSkips) {
  const Node tree = Tree(40);
  Loopback loop;
  ASSERT_TRUE(loop.encoder.Encode(tree).ok());
  ASSERT_TRUE(loop.encoder.Encode(tree).ok());
  ASSERT_TRUE(loop.encoder.Encode(tree).ok());
  Node decoded;
  ASSERT_TRUE(loop.decoder.Decode(decoded).ok());
  EXPECT_EQ(decoded, tree);
  ASSERT_TRUE(loop.decoder.Skip().ok());
  const std::uint64_t plans = loop.decoder.stats().skip_plans_built;
  ASSERT_TRUE(loop.decoder.Skip().ok());
  EXPECT_EQ(loop.decoder.stats().skip_plans_built, plans);

  // As a field that the local record lacks, between two fields that it has.
  Reader reader(
      RecordDef(70, "Node", {{"Name", 6}, {"Children", 71}}) + ListDef(71, "[]Node", 70) +
      RecordDef(72, "Post", {{"Sender", 6}, {"Tree", 70}, {"Content", 6}}) +
      Value(72, Rec({{0, Str("s")},
                     {1, Rec({{0, Str("n")},
                              {1, U(2) + Rec({{0, Str("x")}}) + Rec({{1, U(1) + Rec({})}})}})},
                     {2, Str("c")}})));
  Message message;
  const base::Error error = reader.decoder.Decode(message);
  ASSERT_TRUE(error.ok()) << error.text();
  EXPECT_EQ(message, (Message{"s", "c"}));
}

// Definitions of `count` types numbered from `first`, each holding the next one; the last holds
// an integer. Lists when `records` is false, one-field records otherwise.
std::string Chain(std::int32_t first, int count, bool records) {
  std::string out;
  for (int k = 0; k < count; ++k) {
    const std::int32_t n = first + k;
    const std::int32_t inner = k + 1 < count ? n + 1 : wire::kIntId;
    out += records ? RecordDef(n, "", {{"X", inner}}) : ListDef(n, "", inner);
  }
  return out;
}

TEST(Skipping, SkipPlansNestedTooDeeplyFailWithoutExhaustingTheStack) {
  for (bool records : {false, true}) {
    SCOPED_TRACE(records ? "records" : "lists");
    // A message whose field Deep has the deeply nested type.
    const std::string definitions =
        Chain(100, 10100, records) + RecordDef(99, "Message", {{"Sender", 6}, {"Deep", 100}});
    Reader reader(definitions + Value(99, Rec({{0, Str("s")}})) + Value(100, Hex("00 00")));
    Message message;
    EXPECT_EQ(reader.decoder.Decode(message).text(), "invalid nesting depth");
    EXPECT_EQ(reader.decoder.Skip().text(), "invalid nesting depth");
  }
}

TEST(Skipping, DeepButAllowedNestingIsSkipped) {
  constexpr int kDepth = 9000;
  for (bool records : {false, true}) {
    SCOPED_TRACE(records ? "records" : "lists");
    // A value nested through every level of the chain.
    std::string deep;
    if (records) {
      deep = I(7);
      for (int k = 0; k < kDepth; ++k)
        deep = Rec({{0, deep}});
    } else {
      deep = U(1) + I(7);
      for (int k = 1; k < kDepth; ++k)
        deep = U(1) + deep;
    }
    Reader reader(Chain(100, kDepth, records) +
                  RecordDef(99, "Message", {{"Sender", 6}, {"Deep", 100}, {"Content", 6}}) +
                  Value(99, Rec({{0, Str("s")}, {1, deep}, {2, Str("c")}})));
    Message message;
    const base::Error error = reader.decoder.Decode(message);
    ASSERT_TRUE(error.ok()) << error.text();
    EXPECT_EQ(message, (Message{"s", "c"}));
  }
}

// A Node value `depth` levels deep: each level has only its Children, one child.
std::string DeepNodeBody(int depth) {
  std::string body;
  for (int k = 0; k < depth; ++k)
    body += Hex("02 01");
  body += Hex("00");
  body += std::string(depth, '\0');
  return body;
}

TEST(Skipping, DeeplyNestedValuesOfASelfReferringRecordFail) {
  const std::string definitions =
      RecordDef(70, "Node", {{"Name", 6}, {"Children", 71}}) + ListDef(71, "[]Node", 70);
  {
    Reader reader(definitions + Value(70, DeepNodeBody(1000)) + Value(70, DeepNodeBody(1000)));
    Node node;
    ASSERT_TRUE(reader.decoder.Decode(node).ok());
    int depth = 0;
    for (const Node* n = &node; !n->Children.empty(); n = &n->Children[0])
      ++depth;
    EXPECT_EQ(depth, 1000);
    EXPECT_TRUE(reader.decoder.Skip().ok());
  }
  {
    Reader reader(definitions + Value(70, DeepNodeBody(300000)) + Value(70, DeepNodeBody(300000)) +
                  Value(70, Rec({{0, Str("after")}})));
    Node node;
    EXPECT_EQ(reader.decoder.Decode(node).text(), "invalid nesting depth");
    EXPECT_EQ(reader.decoder.Skip().text(), "invalid nesting depth");
    node = {};
    ASSERT_TRUE(reader.decoder.Decode(node).ok());
    EXPECT_EQ(node.Name, "after");
  }
}

// ---------------------------------------------------------------------------------------------
// Errors while skipping a field that the local record lacks.

struct SkipErrorCase {
  const char* name;
  std::string definitions;
  std::int32_t id;    // the extra field's number
  std::string value;  // its bytes, which end the payload
  std::string error;  // empty: any error (the text is the implementation's choice)
};

TEST(Skipping, ErrorsOfSkippedFields) {
  const std::string meta = RecordDef(91, "Meta", {{"A", 2}});
  const SkipErrorCase cases[] = {
      {"text longer than the payload", "", 6, U(100) + "ab", Wired("slice length too large")},
      {"bytes longer than the payload", "", 5, U(100) + "ab", Wired("slice length too large")},
      {"text count of 2^63", "", 6, U(std::uint64_t{1} << 63) + "ab",
       Wired("slice length too large")},
      {"fixed array of another length", ArrayDef(95, "[2]int", 2, 2), 95, U(3) + I(1) + I(2) + I(3),
       Wired("length mismatch in ignoreArray")},
      {"negative delta", meta, 91, Hex("F8 80 00 00 00 00 00 00 00"),
       Wired("ignore decode: corrupted data: negative delta")},
      {"field number out of bounds", meta, 91, Hex("02 00"),
       Wired("bad data: field numbers out of bounds")},
      {"list of records runs out", meta + ListDef(93, "[]Meta", 91), 93, U(5) + Rec({}) + Rec({}),
       Wired("decoding array or slice: length exceeds input size (5 elements)")},
      {"list of integers runs out", ListDef(92, "[]int", 2), 92, U(5) + I(1) + I(2),
       Wired("decoding array or slice: length exceeds input size (5 elements)")},
      {"number never defined", "", 99, I(1), Wired("bad data: undefined type <nil>")},
      // Refused as it arrives, before any value of it is skipped.
      {"definition of no kind", Msg(I(-96) + Hex("00")), 96, I(1),
       Wired("invalid definition of type 96: no kind set")},
      {"interface name too long", "", 8, U(50) + "ab",
       Wired("bad interface encoding: name too large for buffer")},
      {"interface data too long", "", 8, Str("int") + I(2) + U(50) + Hex("00"),
       Wired("bad interface encoding: data length too large for buffer")},
      // The next message belongs to the next value: an interface cut short after its name must
      // not read its type from there.
      {"interface ending after its name", "", 8, Str("int"), "EOF"},
      {"unsigned integer cut short", "", 3, Hex("FE 01"),
       Wired("invalid uint data length 2: exceeds input size 1")},
      {"map with more entries than bytes", MapDef(90, "map[string]int", 6, 2), 90,
       U(1000) + Str("k") + I(1), ""},
      {"map of empty records with a huge count",
       RecordDef(91, "E", {}) + MapDef(90, "map[E]E", 91, 91), 90, U(std::uint64_t{1} << 62), ""},
      {"list of empty records with a huge count", RecordDef(91, "E", {}) + ListDef(93, "[]E", 91),
       93, U(std::uint64_t{1} << 62),
       Wired("decoding array or slice: length exceeds input size (4611686018427387904 elements)")},
      {"fixed array of empty records with a huge length",
       RecordDef(91, "E", {}) + ArrayDef(95, "[huge]E", 91, std::int64_t{1} << 62), 95,
       U(std::uint64_t{1} << 62), ""},
  };
  // The same errors from lent messages: an interface's definitions end its message, and the
  // next one is lent or read in turn.
  for (const Lending lending : {Lending::kNo, Lending::kYes}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + LendingName(lending));
      // The payload ends right after the extra field's bytes: no end marker follows.
      const std::string value = Value(80, Hex("01") + Str("s") + Hex("01") + c.value);
      Reader reader(c.definitions + RecordDef(80, "Message", {{"Sender", 6}, {"Extra", c.id}}) +
                        value + Value(80, Rec({{0, Str("next")}})),
                    lending);
      Message message;
      const base::Error error = reader.decoder.Decode(message);
      if (c.error.empty()) {
        EXPECT_FALSE(error.ok());
      } else {
        EXPECT_EQ(error.text(), c.error);
      }
      // A failed value leaves the stream at the next message, unless the failure was in building
      // the matcher, which then fails again.
      if (c.id != 99 && c.id != 96) {
        message = {};
        const base::Error next = reader.decoder.Decode(message);
        ASSERT_TRUE(next.ok()) << next.text();
        EXPECT_EQ(message.Sender, "next");
      }
    }
  }
}

TEST(Skipping, AnUndefinedFieldTypeIsNamedByTheReadersOwnRegistry) {
  Reader reader(RecordDef(80, "Message", {{"Sender", 6}, {"Extra", 64}}) +
                Value(80, Rec({{0, Str("s")}})));
  ASSERT_EQ(reader.registry.Describe(wire::LocalTypeOf<remote::Request>()).value()->id, 64);
  Message message;
  const base::Error error = reader.decoder.Decode(message);
  EXPECT_TRUE(error.text().starts_with(Wired("bad data: undefined type Request"))) << error.text();
}

}  // namespace
}  // namespace wiretest
