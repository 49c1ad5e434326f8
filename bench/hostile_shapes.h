// Streams of hostile shapes, about a given size each, for the cost tests and the benchmark: what a
// peer can send to make a decoder spend more per byte than on an ordinary reply.
//
// Every stream holds the definitions it needs and then one value message. The hostile value sits
// in a field `Deep` of a record named Message, between Sender and Content, so a decoder reading
// into chat::Message skips it while a decoder reading into NodeMessage (for DeepRecords) reads it.
#ifndef TALKERY_BENCH_HOSTILE_SHAPES_H_
#define TALKERY_BENCH_HOSTILE_SHAPES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/encoded_bytes.h"
#include "chat/records.h"
#include "wire/record.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"
#include "wire/vector_sink.h"

namespace wiretest {

// A record that contains itself through a list.
struct Node {
  std::string Name;
  std::vector<Node> Children;
  friend bool operator==(const Node&, const Node&) = default;
};
WIRE_RECORD(wiretest, Node, Name, Children);

// The ordinary reply every shape is measured against: definitions and a history of about `bytes`
// bytes of texts. Empty when it cannot be encoded.
inline std::string HistoryReply(std::size_t bytes) {
  chat::GetHistoryReply reply;
  std::size_t total = 0;
  for (std::size_t i = 0; total < bytes; ++i) {
    std::string sender = "user" + std::to_string(i % 1000);
    std::string content(64, static_cast<char>('a' + i % 26));
    total += sender.size() + content.size() + 4;
    reply.History.push_back({std::move(sender), std::move(content)});
  }
  wire::VectorSink sink;
  wire::TypeRegistry registry;
  wire::StreamEncoder encoder(sink, registry);
  if (!encoder.Encode(reply).ok()) return {};
  return {sink.bytes().begin(), sink.bytes().end()};
}

// Type numbers of the shapes.
inline constexpr std::int32_t kShapeMessage = 99;
inline constexpr std::int32_t kSelfList = 100;   // a list of itself
inline constexpr std::int32_t kShapeNode = 70;   // record Node {Name, Children}
inline constexpr std::int32_t kShapeNodes = 71;  // list of Node

// A message whose Deep field is a local record that contains itself.
struct NodeMessage {
  std::string Sender;
  Node Deep;
  std::string Content;
};
WIRE_RECORD(wiretest, NodeMessage, Sender, Deep, Content);

inline std::string ShapeMessage(std::int32_t deep_type, const std::string& deep_value) {
  return RecordDef(kShapeMessage, "Message", {{"Sender", 6}, {"Deep", deep_type}, {"Content", 6}}) +
         Value(kShapeMessage, Rec({{0, Str("s")}, {1, deep_value}, {2, Str("c")}}));
}

// Nesting depths count the record Message as 1, so the field Deep is at 2.
//
// A list of itself nested down to depth `depth - 1`, holding empty lists (each at depth `depth`),
// as many as fill about `bytes`. Needs a depth of 3 or more.
inline std::string EmptyListsAtDepth(int depth, std::size_t bytes) {
  std::string value;
  for (int k = 3; k < depth; ++k)
    value += U(1);
  const std::size_t n = bytes > value.size() + 16 ? bytes - value.size() - 16 : 1;
  value += U(n) + std::string(n, '\0');
  return ListDef(kSelfList, "", kSelfList) + ShapeMessage(kSelfList, value);
}

// A list of itself (at depth 2) holding chains of single lists that each go down to depth `depth`
// and back, as many as fill about `bytes`: nesting at every depth from 2 to `depth`, again and
// again. Needs a depth of 3 or more.
inline std::string DeepChains(int depth, std::size_t bytes) {
  std::string chain;
  for (int k = 3; k < depth; ++k)
    chain += U(1);
  chain += U(0);
  const std::size_t n = std::max<std::size_t>(1, bytes / chain.size());
  std::string value = U(n);
  value.reserve(n * chain.size() + 16);
  for (std::size_t i = 0; i < n; ++i)
    value += chain;
  return ListDef(kSelfList, "", kSelfList) + ShapeMessage(kSelfList, value);
}

// A record that contains itself through a list (Node {Name, Children []Node}): a Node whose
// Children are chains of single children `depth` records deep, as many as fill about `bytes`. The
// last record of a chain is at depth 2 + 2 * `depth`.
inline std::string DeepRecords(int depth, std::size_t bytes) {
  std::string chain;  // one Node with one child, `depth` times, then the end markers
  for (int k = 1; k < depth; ++k)
    chain += Hex("02 01");
  chain += Hex("00");
  chain += std::string(static_cast<std::size_t>(depth - 1), '\0');
  const std::size_t n = std::max<std::size_t>(1, bytes / chain.size());
  std::string children = U(n);
  children.reserve(n * chain.size() + 16);
  for (std::size_t i = 0; i < n; ++i)
    children += chain;
  const std::string node = Rec({{0, Str("root")}, {1, children}});
  return RecordDef(kShapeNode, "Node", {{"Name", 6}, {"Children", kShapeNodes}}) +
         ListDef(kShapeNodes, "[]Node", kShapeNode) + ShapeMessage(kShapeNode, node);
}

// `fields` list types, each a fresh definition, and a record Message with one field of each
// (between Sender and Content), then a value in which each field is an empty list.
inline std::string ManyFreshDefinitions(int fields) {
  std::string out;
  std::vector<FieldDef> defs{{"Sender", 6}};
  std::vector<std::pair<int, std::string>> value{{0, Str("s")}};
  for (int k = 0; k < fields; ++k) {
    const std::int32_t n = 200 + k;
    out += ListDef(n, "", 2);
    defs.push_back({"F" + std::to_string(k), n});
    value.emplace_back(k + 1, U(0));
  }
  defs.push_back({"Content", 6});
  value.emplace_back(fields + 1, Str("c"));
  return out + RecordDef(kShapeMessage, "Message", defs) + Value(kShapeMessage, Rec(value));
}

// `count` definitions of small lists, each a type of its own, and nothing else: what a peer sends
// to make a decoder keep a table of definitions.
inline std::string SmallDefinitions(std::size_t count, std::int32_t first = 64) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k)
    out += ListDef(first + static_cast<std::int32_t>(k), "", 2);
  return out;
}

}  // namespace wiretest

#endif  // TALKERY_BENCH_HOSTILE_SHAPES_H_
