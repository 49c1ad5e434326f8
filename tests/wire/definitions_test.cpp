// Type numbers, the registry and the definitions an encoder announces: the client's three
// definition messages byte for byte, numbering order, names of field types, announcing once per
// stream and again on every new stream, and the registry's texts of numbers.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat/records.h"
#include "remote/call_headers.h"
#include "test_records.h"
#include "wire_test_util.h"

namespace wiretest {
namespace {

using chat::GetHistoryArgs;
using chat::GetHistoryReply;
using chat::Message;
using chat::SendMessageArgs;
using chat::SendMessageReply;
using remote::Request;

// The first byte counts the bytes after it: 2E is 46, so the message has 47. The number then
// written is negative to mark a definition: -64 is stored as (63 << 1) | 1 = 7F. As a positive
// number 64 becomes 128, which no longer fits one byte and takes the long form FF 80 seen further
// on.
const char* const kRequestDefinition =
    "2E 7F 03 01 01 07 52 65 71 75 65 73 74 01 FF 80 00 01 02 01 0D 53 65 72 76 69 63 65 4D 65 74"
    "68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00";
// Number 65 is past the one-byte range in both signs: FF 81 is -65, the definition, and FF 82 is
// 65. The type has no fields, so the field list is missing altogether.
const char* const kGetHistoryArgsDefinition =
    "1A FF 81 03 01 01 0E 47 65 74 48 69 73 74 6F 72 79 41 72 67 73 01 FF 82 00 00 00";
const char* const kSendMessageArgsDefinition =
    "34 FF 83 03 01 01 0F 53 65 6E 64 4D 65 73 73 61 67 65 41 72 67 73 01 FF 84 00 01 02 01 06 53"
    "65 6E 64 65 72 01 0C 00 01 07 43 6F 6E 74 65 6E 74 01 0C 00 00 00";

// A zero seq is left out, because a record's zero fields are not written. With seq 0 the value
// holds the method alone, while with 1 it also holds field 1.
std::string RequestValue(const std::string& method, std::uint64_t seq) {
  std::vector<std::pair<int, std::string>> fields{{0, Str(method)}};
  if (seq != 0) fields.emplace_back(1, U(seq));
  return Value(64, Rec(fields));
}

// Later tests build their expected bytes with these helpers, so the helpers are first held against
// literal bytes here. The sizes are the leading count plus one, such as 1A = 26 giving 27.
TEST(Definitions, TheHelpersBuildTheClientDefinitions) {
  EXPECT_EQ(Hex(kRequestDefinition).size(), 47u);
  EXPECT_EQ(Hex(kGetHistoryArgsDefinition).size(), 27u);
  EXPECT_EQ(Hex(kSendMessageArgsDefinition).size(), 53u);
  EXPECT_EQ(ToHex(RecordDef(64, "Request", {{"ServiceMethod", 6}, {"Seq", 3}})),
            ToHex(Hex(kRequestDefinition)));
  EXPECT_EQ(ToHex(RecordDef(65, "GetHistoryArgs", {})), ToHex(Hex(kGetHistoryArgsDefinition)));
  EXPECT_EQ(ToHex(RecordDef(66, "SendMessageArgs", {{"Sender", 6}, {"Content", 6}})),
            ToHex(Hex(kSendMessageArgsDefinition)));
}

// The messages of a run's first calls, written by one stream.
std::vector<std::string> WriteFirstCalls(wire::StreamEncoder& encoder, RecordingSink& sink) {
  // The order of these calls fixes the numbers in a fresh registry: Request 64, GetHistoryArgs 65,
  // SendMessageArgs 66. The checks are EXPECT because gtest's ASSERT cannot be used in a function
  // that returns a value.
  EXPECT_TRUE(encoder.Encode(Request{"ChatServer.GetHistory", 0}).ok());
  EXPECT_TRUE(encoder.Encode(GetHistoryArgs{}).ok());
  EXPECT_TRUE(encoder.Encode(Request{"ChatServer.SendMessage", 1}).ok());
  EXPECT_TRUE(encoder.Encode(SendMessageArgs{"ann", "hi"}).ok());
  EXPECT_TRUE(encoder.Encode(Request{"ChatServer.SendMessage", 2}).ok());
  // The empty sender is skipped, so the first field written is Content with a step of 2: 07 FF 84
  // 02 02 68 69 00.
  EXPECT_TRUE(encoder.Encode(SendMessageArgs{"", "hi"}).ok());
  return sink.writes();
}

// Six values and three definitions make nine writes, each definition standing directly before the
// first value of its type.
TEST(Definitions, ClientMessagesInAFreshRegistryAndAgainOnASecondStream) {
  const std::vector<std::string> expected = {
      Hex(kRequestDefinition),
      RequestValue("ChatServer.GetHistory", 0),
      Hex(kGetHistoryArgsDefinition),
      Hex("03 FF 82 00"),
      RequestValue("ChatServer.SendMessage", 1),
      Hex(kSendMessageArgsDefinition),
      Hex("0C FF 84 01 03 61 6E 6E 01 02 68 69 00"),
      RequestValue("ChatServer.SendMessage", 2),
      Hex("07 FF 84 02 02 68 69 00"),
  };
  wire::TypeRegistry registry;
  // The registry outlives both encoders, so the numbers stay the same, while what has been
  // announced belongs to the encoder. The second pass must therefore repeat all nine messages,
  // definitions included.
  for (int stream = 0; stream < 2; ++stream) {
    SCOPED_TRACE(stream);
    RecordingSink sink;
    wire::StreamEncoder encoder(sink, registry);
    const std::vector<std::string> writes = WriteFirstCalls(encoder, sink);
    // This must stop the test on a mismatch, since the loop below indexes both lists by the same
    // i.
    ASSERT_EQ(writes.size(), expected.size());
    for (std::size_t i = 0; i < writes.size(); ++i)
      EXPECT_EQ(ToHex(writes[i]), ToHex(expected[i]));
  }

  // A third stream whose first value is SendMessageArgs announces it with the same number.
  RecordingSink sink;
  // Numbering per stream would give 64 here. The shared registry keeps 66, although this stream
  // never announces 64 or 65.
  wire::StreamEncoder encoder(sink, registry);
  ASSERT_TRUE(encoder.Encode(SendMessageArgs{"ann", "hi"}).ok());
  ASSERT_EQ(sink.writes().size(), 2u);
  EXPECT_EQ(ToHex(sink.writes()[0]), ToHex(Hex(kSendMessageArgsDefinition)));
}

// The only test of this program that uses the process-wide registry, so its numbers start afresh.
TEST(Definitions, TheProcessRegistryNumbersARunFrom64) {
  // Another test here that described a type in the global registry first would shift these numbers
  // and break the literal bytes.
  RecordingSink sink;
  wire::StreamEncoder encoder(sink);
  const std::vector<std::string> writes = WriteFirstCalls(encoder, sink);
  ASSERT_EQ(writes.size(), 9u);
  EXPECT_EQ(ToHex(writes[0]), ToHex(Hex(kRequestDefinition)));
  EXPECT_EQ(ToHex(writes[2]), ToHex(Hex(kGetHistoryArgsDefinition)));
  EXPECT_EQ(ToHex(writes[5]), ToHex(Hex(kSendMessageArgsDefinition)));
  // Three types were described, taking 64 to 66, so 67 has not been handed out and has no name.
  EXPECT_EQ(wire::TypeRegistry::Global().TextOf(67), "<nil>");
}

// One Decode takes in the definitions ahead of a value and then the value itself, so three calls
// use up six messages. The fourth finds nothing left between messages and reports the end of the
// stream.
TEST(Definitions, AReaderTakesTheClientMessagesBack) {
  Reader reader(Hex(kRequestDefinition) + RequestValue("ChatServer.GetHistory", 7) +
                Hex(kGetHistoryArgsDefinition) + Hex("03 FF 82 00") +
                Hex(kSendMessageArgsDefinition) + Hex("0C FF 84 01 03 61 6E 6E 01 02 68 69 00"));
  Request request;
  GetHistoryArgs get;
  SendMessageArgs send;
  ASSERT_TRUE(reader.decoder.Decode(request).ok());
  EXPECT_EQ(request.ServiceMethod, "ChatServer.GetHistory");
  EXPECT_EQ(request.Seq, 7u);
  ASSERT_TRUE(reader.decoder.Decode(get).ok());
  ASSERT_TRUE(reader.decoder.Decode(send).ok());
  EXPECT_EQ(send, (SendMessageArgs{"ann", "hi"}));
  EXPECT_EQ(reader.decoder.Decode(send), base::EndOfStream());
}

// The numbers in a stream being read are the sender's own. Here 64 is Response and 65
// GetHistoryReply, while this registry already uses 64 for Request and 65 for GetHistoryArgs, and
// the two must not mix.
TEST(Definitions, ReadingNeverAssignsNumbers) {
  wire::TypeRegistry registry;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, registry);
  ASSERT_TRUE(encoder.Encode(Request{"ChatServer.GetHistory", 0}).ok());
  ASSERT_TRUE(encoder.Encode(GetHistoryArgs{}).ok());

  // Replies read in between, with the same registry, describe nothing.
  StringSource source(RecordDef(64, "Response", {{"ServiceMethod", 6}, {"Seq", 3}, {"Error", 6}}) +
                      Value(64, Hex("02 05 00")) +
                      RecordDef(65, "GetHistoryReply", {{"History", 67}}) +
                      ListDef(67, "[]shared.Message", 66) +
                      RecordDef(66, "Message", {{"Sender", 6}, {"Content", 6}}) +
                      Value(65, Hex("01 01 01 01 61 00 00")));
  // In the reply, the definition of 65 names 67 and that of 67 names 66 before either has arrived,
  // so references can only be resolved once the definitions are all in.
  wire::StreamDecoder decoder(source, registry);
  remote::Response response;
  GetHistoryReply reply;
  ASSERT_TRUE(decoder.Decode(response).ok());
  ASSERT_TRUE(decoder.Decode(reply).ok());
  EXPECT_EQ(response.Seq, 5u);
  // The bytes 01 01 01 01 61 00 00 read as: field History, one element, its field Sender, length
  // 1, "a", end of the message, end of the reply. Content was not sent and stays empty.
  EXPECT_EQ(reply.History, (std::vector<Message>{{"a", ""}}));
  EXPECT_EQ(registry.Find(wire::LocalTypeOf<GetHistoryReply>()), nullptr);
  EXPECT_EQ(registry.Find(wire::LocalTypeOf<remote::Response>()), nullptr);

  // Clearing the earlier writes makes the next definition the first entry. It must carry 66, the
  // number after Request and GetHistoryArgs; had decoding numbered a type, it would be higher.
  sink.Clear();
  ASSERT_TRUE(encoder.Encode(SendMessageArgs{"ann", "hi"}).ok());
  EXPECT_EQ(ToHex(sink.writes().at(0)), ToHex(Hex(kSendMessageArgsDefinition)));
}

// Numbering order and announcing order differ. GetHistoryReply takes 64, its list waits for
// Message to take 65 and then gets 66, yet the list's definition goes out before that of Message.
TEST(Definitions, ARecordIsNumberedBeforeItsFieldsAndAListAfterItsElement) {
  wire::TypeRegistry registry;
  RecordingSink sink;
  wire::StreamEncoder encoder(sink, registry);
  ASSERT_TRUE(encoder.Encode(GetHistoryReply{{{"a", "b"}}}).ok());
  ASSERT_TRUE(encoder.Encode(SendMessageReply{true, {}}).ok());
  const std::vector<std::string> expected = {
      // The outer definition first, then depth first in declaration order.
      RecordDef(64, "GetHistoryReply", {{"History", 66}}),
      ListDef(66, "[]shared.Message", 65),
      RecordDef(65, "Message", {{"Sender", 6}, {"Content", 6}}),
      Value(64, Hex("01 01 01 01 61 01 01 62 00 00")),
      // The list and the message are not announced again on this stream.
      RecordDef(67, "SendMessageReply", {{"Success", 1}, {"History", 66}}),
      Value(67, Hex("01 01 00")),
  };
  // The last value, 01 01 00, holds only Success: the empty History is left out, though its type
  // still appears in the definition.
  ASSERT_EQ(sink.writes().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ToHex(sink.writes()[i]), ToHex(expected[i]));
  }
  EXPECT_EQ(registry.Find(wire::LocalTypeOf<GetHistoryReply>())->id, 64);
  EXPECT_EQ(registry.Find(wire::LocalTypeOf<Message>())->id, 65);
  EXPECT_EQ(registry.Find(wire::LocalTypeOf<std::vector<Message>>())->id, 66);
}

// The map comes before the array in the record, so it takes 65 and the array 66. Their elements
// are built-in types and use up no numbers.
TEST(Definitions, MapsArraysAndSelfReferringRecords) {
  {
    wire::TypeRegistry registry;
    RecordingSink sink;
    wire::StreamEncoder encoder(sink, registry);
    ASSERT_TRUE(encoder.Encode(Holder{{{"a", 1}}, {1, 2, 3}}).ok());
    const std::vector<std::string> expected = {
        RecordDef(64, "Holder", {{"Counts", 65}, {"Triple", 66}}),
        MapDef(65, "map[string]int32", 6, 2),
        ArrayDef(66, "[3]int32", 2, 3),
    };
    // The fourth write is the value; the loop compares only the three definitions.
    ASSERT_EQ(sink.writes().size(), 4u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(ToHex(sink.writes()[i]), ToHex(expected[i]));
    }
  }
  {
    wire::TypeRegistry registry;
    RecordingSink sink;
    wire::StreamEncoder encoder(sink, registry);
    // Node has its number before its fields are described, so the list of children can refer back
    // to 64 and the description ends instead of recursing.
    ASSERT_TRUE(encoder.Encode(Node{"root", {{"leaf", {}}}}).ok());
    ASSERT_EQ(sink.writes().size(), 3u);
    EXPECT_EQ(ToHex(sink.writes()[0]),
              ToHex(RecordDef(64, "Node", {{"Name", 6}, {"Children", 65}})));
    EXPECT_EQ(ToHex(sink.writes()[1]), ToHex(ListDef(65, "[]wiretest.Node", 64)));
    // Inside the list the child is written as a bare record, with neither length nor type number,
    // and its empty Children is left out.
    EXPECT_EQ(ToHex(sink.writes()[2]),
              ToHex(Value(64, Rec({{0, Str("root")}, {1, U(1) + Rec({{0, Str("leaf")}})}}))));
  }
}

// Built-in types map to fixed numbers: int32 to the general int, and a vector of bytes to bytes,
// not to a list. None of them uses up a number, so Inner below still gets 64.
TEST(Registry, NumbersAreHandedOutOnceAndInOrder) {
  wire::TypeRegistry registry;
  const auto scalar = registry.Describe(wire::LocalTypeOf<std::int32_t>());
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(scalar.value()->id, wire::kIntId);
  EXPECT_EQ(registry.Describe(wire::LocalTypeOf<std::vector<std::uint8_t>>()).value()->id,
            wire::kBytesId);
  EXPECT_EQ(registry.Describe(wire::LocalTypeOf<std::string>()).value()->id, wire::kStringId);

  // A list gets its number after its element, also when the element is a list.
  const auto lists = registry.Describe(wire::LocalTypeOf<std::vector<std::vector<Inner>>>());
  ASSERT_TRUE(lists.ok());
  EXPECT_EQ(lists.value()->id, 66);
  EXPECT_EQ(registry.Find(wire::LocalTypeOf<Inner>())->id, 64);
  EXPECT_EQ(registry.Find(wire::LocalTypeOf<std::vector<Inner>>())->id, 65);

  // Describing again returns the same description and hands out nothing.
  const auto again = registry.Describe(wire::LocalTypeOf<std::vector<std::vector<Inner>>>());
  // Both sides are pointers, so this checks for the very same description, not an equal one. Node
  // getting 67 next shows that the second call took no number.
  EXPECT_EQ(again.value(), lists.value());
  EXPECT_EQ(registry.Describe(wire::LocalTypeOf<Node>()).value()->id, 67);

  // A reference is described as the type it refers to.
  EXPECT_EQ(registry.Describe(wire::LocalTypeOf<std::unique_ptr<Inner>>()).value()->id, 64);
}

// Describing the reply hands out 64 to 66. The table covers the built-in numbers, reserved ones,
// gaps below 64 and the first free number, 67.
TEST(Registry, TextsOfNumbers) {
  wire::TypeRegistry registry;
  ASSERT_TRUE(registry.Describe(wire::LocalTypeOf<GetHistoryReply>()).ok());
  const struct {
    wire::TypeId id;
    const char* text;
  } exact[] = {
      {0, "<nil>"},       {1, "bool"},   {2, "int"},     {3, "uint"},      {4, "float"},
      {5, "bytes"},       {6, "string"}, {7, "complex"}, {8, "interface"}, {9, "_reserved1"},
      {15, "_reserved1"}, {25, "<nil>"}, {63, "<nil>"},  {67, "<nil>"},
  };
  for (const auto& c : exact)
    EXPECT_EQ(registry.TextOf(c.id), c.text) << c.id;
  EXPECT_TRUE(registry.TextOf(64).starts_with("GetHistoryReply")) << registry.TextOf(64);
  EXPECT_TRUE(registry.TextOf(66).starts_with("[]")) << registry.TextOf(66);
}

TEST(Registry, StreamsOnSeveralThreadsShareOneNumbering) {
  wire::TypeRegistry registry;
  constexpr int kThreads = 4;
  // The sinks are created at full size before the threads start, because each thread holds a
  // reference to its own element and growing the vector would invalidate it.
  std::vector<RecordingSink> sinks(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry, &sink = sinks[t]] {
      wire::StreamEncoder encoder(sink, registry);
      EXPECT_TRUE(encoder.Encode(AllKinds{}).ok());
      EXPECT_TRUE(encoder.Encode(GetHistoryReply{{{"a", "b"}}}).ok());
      EXPECT_TRUE(encoder.Encode(Node{"n", {}}).ok());
    });
  }
  // The sinks may be read only after the joins. Each stream announces the types for itself, so
  // with shared numbers all the outputs must be identical, whichever thread described a type
  // first.
  for (auto& thread : threads)
    thread.join();
  for (int t = 1; t < kThreads; ++t)
    EXPECT_EQ(sinks[t].writes(), sinks[0].writes());
}

// Lookups that take no lock see either nothing or the finished description, also while the
// registry grows its lookup table many times over.
TEST(Registry, LookupsWhileManyTypesAreDescribed) {
  wire::TypeRegistry registry;
  // Array lengths are part of the type, so lengths 1 to 200 give 200 distinct types. Their int32
  // element is built in, so each takes exactly one number.
  const std::vector<const wire::LocalType*> types = [] {
    std::vector<const wire::LocalType*> all;
    [&]<std::size_t... N>(std::index_sequence<N...>) {
      (all.push_back(&wire::LocalTypeOf<std::array<std::int32_t, N + 1>>()), ...);
    }
    (std::make_index_sequence<200>());
    return all;
  }();
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        for (const wire::LocalType* type : types) {
          // A null result only means the type is not described yet. Anything else must already be
          // complete: the right type, a user number and a definition.
          const wire::TypeInfo* info = registry.Find(*type);
          if (info != nullptr &&
              (info->type != type || info->id < wire::kFirstUserId || info->definition.empty()))
            ++wrong;
        }
      }
    });
  }
  // A failure here must not return early: destroying threads that are still joinable would end the
  // process, so this is an EXPECT until the readers are joined.
  for (std::size_t i = 0; i < types.size(); ++i)
    EXPECT_EQ(registry.Describe(*types[i], "").value()->id, wire::kFirstUserId + i);
  done = true;
  for (auto& reader : readers)
    reader.join();
  EXPECT_EQ(wrong, 0);
  // Looks up all the types again after the growth, so an entry lost or changed on the way would
  // show: the first must still be 64 and the last 263.
  for (std::size_t i = 0; i < types.size(); ++i)
    ASSERT_EQ(registry.Find(*types[i])->id, wire::kFirstUserId + i);
}

}  // namespace
}  // namespace wiretest
