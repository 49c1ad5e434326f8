// The value walker, reached directly: what a visitor is told of every kind of value, a definition
// inside a value of a dynamic type that ends the message, and each fault with the offset of what
// is at fault.
#include "wire/value_walker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "bench/encoded_bytes.h"
#include "wire/errors.h"
#include "wire/type_definition.h"

namespace wiretest {
namespace {

using wire::ReceivedType;
using wire::TypeId;

std::span<const std::uint8_t> Span(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// A stream that knows no definitions and receives none (the bytes of a definition are walked so).
class NoTypes final : public wire::WalkStream {
 public:
  const ReceivedType* Find(TypeId) override { return nullptr; }
};

// The definitions of the tests' stream.
class Stream : public wire::WalkStream {
 public:
  Stream() {
    wire::TypeDefinition r;
    r.Record = wire::RecordDescription{
        {"R", 65},
        {{"A", wire::kIntId}, {"B", 66}, {"C", 67}, {"D", 68}, {"E", wire::kInterfaceId}}};
    Add(65, r);
    wire::TypeDefinition list;
    list.List = wire::ListDescription{{"", 66}, wire::kStringId};
    Add(66, list);
    wire::TypeDefinition map;
    map.Map = wire::MapDescription{{"", 67}, wire::kUintId, wire::kBoolId};
    Add(67, map);
    wire::TypeDefinition array;
    array.Array = wire::ArrayDescription{{"", 68}, wire::kFloatId, 2};
    Add(68, array);
    wire::TypeDefinition s;
    s.Record = wire::RecordDescription{{"S", 69}, {{"X", wire::kUintId}}};
    Add(69, s);
    wire::TypeDefinition lists;  // a list of itself
    lists.List = wire::ListDescription{{"", 71}, 71};
    Add(71, lists);
    Add(72, wire::TypeDefinition{});  // describes nothing
  }

  const ReceivedType* Find(TypeId id) override {
    const auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }
  // A definition is passed over by walking it; the message it ends goes on in `next`.
  bool Define(wire::PayloadCursor& in, TypeId id, const std::uint8_t*) override {
    trace += "define " + std::to_string(id) + "; ";
    NoTypes none;
    wire::ValueVisitor quiet;
    return wire::ValueWalker(in, none, 10).WalkMessage(wire::kTypeDefinitionId, quiet);
  }
  bool NextMessage(wire::PayloadCursor& in) override {
    trace += "next message; ";
    in.Start(Span(next), 500);
    return true;
  }

  std::string trace;
  std::string next;

 private:
  void Add(TypeId id, const wire::TypeDefinition& d) { types_[id] = wire::CompactDefinition(d); }
  std::map<TypeId, ReceivedType> types_;
};

// Tells every event as a line of text.
class Recorder final : public wire::ValueVisitor {
 public:
  explicit Recorder(std::string& out) : out_(out) {}
  void Field(const ReceivedType& r, std::size_t i) override {
    out_ += std::string(r.FieldName(r.fields[i])) + "=";
  }
  void Element(std::uint64_t i) override { out_ += "[" + std::to_string(i) + "]"; }
  void BeginEntry(std::uint64_t i) override { out_ += "entry " + std::to_string(i) + " "; }
  void EntryElement(std::uint64_t) override { out_ += "-> "; }
  void EndEntry() override { out_ += "end entry; "; }
  void BeginRecord(TypeId id, const ReceivedType& t) override {
    out_ += "record " + std::to_string(id) + " " + std::string(t.name()) + " { ";
  }
  void EndRecord() override { out_ += "} "; }
  void BeginList(TypeId id, const ReceivedType&, std::uint64_t n) override {
    out_ += "list " + std::to_string(id) + " of " + std::to_string(n) + " ( ";
  }
  void EndList() override { out_ += ") "; }
  void BeginArray(TypeId id, const ReceivedType&, std::uint64_t n) override {
    out_ += "array " + std::to_string(id) + " of " + std::to_string(n) + " ( ";
  }
  void EndArray() override { out_ += ") "; }
  void BeginMap(TypeId id, const ReceivedType&, std::uint64_t n) override {
    out_ += "map " + std::to_string(id) + " of " + std::to_string(n) + " ( ";
  }
  void EndMap() override { out_ += ") "; }
  void Scalar(TypeId id, std::uint64_t v, std::uint64_t) override {
    out_ += "#" + std::to_string(id) + ":" + std::to_string(v) + "; ";
  }
  void Text(std::string_view t) override { out_ += "'" + std::string(t) + "'; "; }
  void Bytes(TypeId id, std::string_view b) override {
    out_ += "bytes " + std::to_string(id) + " of " + std::to_string(b.size()) + "; ";
  }
  void NilInterface() override { out_ += "nil; "; }
  void BeginInterface(std::string_view name) override {
    out_ += "interface " + std::string(name) + ": ";
  }
  void EndInterface(TypeId id, std::string_view body) override {
    out_ += "value " + std::to_string(id) + " of " + std::to_string(body.size()) + "; ";
  }

 private:
  std::string& out_;
};

TEST(ValueWalker, TellsTheVisitorEveryValueInTheOrderOfTheBytes) {
  const std::string body =
      Hex("01 0A"               // A = 5
          " 01 02 01 78 00"     // B = ["x", ""]
          " 01 01 07 01"        // C = {7: true}
          " 01 02 00 FE F0 3F"  // D = [0.0, 1.0]
          " 01 00"              // E = nil
          " 00");               // the end of R
  Stream stream;
  wire::PayloadCursor in;
  in.Start(Span(body), 100);
  Recorder recorder(stream.trace);
  ASSERT_TRUE(wire::ValueWalker(in, stream, 10).WalkMessage(65, recorder)) << in.error().text();
  EXPECT_TRUE(in.at_end());
  EXPECT_EQ(stream.trace,
            "record 65 R { A=#2:10; B=list 66 of 2 ( [0]'x'; [1]''; ) "
            "C=map 67 of 1 ( entry 0 #3:7; -> #1:1; end entry; ) "
            "D=array 68 of 2 ( [0]#4:0; [1]#4:61503; ) E=nil; } ");
}

// A writer that sends the definition of an interface value's type inside it ends the message
// there; the value's number and bytes come in the next one.
TEST(ValueWalker, ADefinitionInsideAnInterfaceValueMayEndTheMessage) {
  const std::string body =
      Hex("00 01 54"  // a single interface value, its type named "T"
          " FF 8B"    // the definition of 70 follows
          " 02 01 01 01 4C 01 FF 8C 00 01 04 00 00");  // a list "L" of int
  Stream stream;
  stream.next = Hex("FF 8C 02 AA BB");  // 70, and two bytes of value
  wire::PayloadCursor in;
  in.Start(Span(body), 0);
  Recorder recorder(stream.trace);
  ASSERT_TRUE(wire::ValueWalker(in, stream, 10).WalkMessage(wire::kInterfaceId, recorder))
      << in.error().text();
  EXPECT_EQ(stream.trace, "interface T: define 70; next message; value 70 of 2; ");
}

TEST(ValueWalker, EachFaultIsPlacedAtWhatIsAtFault) {
  struct FaultCase {
    const char* name;
    TypeId id;
    std::string body;
    int max_nesting;
    base::Error error;
    std::uint64_t offset;  // from the start of the body
  };
  const FaultCase cases[] = {
      {"a field past the record's last, at its delta", 69, Hex("01 05 01 07"), 10,
       wire::errors::FieldOutOfBounds(), 2},
      {"a negative delta, at it", 69, Hex("F8 FF FF FF FF FF FF FF FF"), 10,
       wire::errors::NegativeDelta(true), 0},
      {"a text longer than the message, at its count", 66, Hex("00 02 01 78 05 41"), 10,
       wire::errors::CountedExceedsInput("a text", 5, 1), 4},
      {"a list longer than the message, where it ends", 66, Hex("00 03 01 78"), 10,
       wire::errors::ListExceedsInput({}, 3), 4},
      {"an array of another length, at its count", 68, Hex("00 03"), 10,
       wire::errors::ArrayLengthMismatch(true), 1},
      {"nesting past the limit, where the value too deep begins", 71, Hex("00 01 01 01 01 00"), 3,
       wire::errors::NestingTooDeep(3), 4},
      {"a single value with a field delta", 66, Hex("01 00"), 10,
       wire::errors::NonZeroSingletonDelta(), 0},
      {"a number no definition stands for", 99, Hex("00"), 10, wire::errors::UndefinedType("99"),
       0},
      {"a definition that describes nothing", 72, Hex("00 00"), 10, wire::errors::CannotSkip("72"),
       1},
      {"an integer form cut short", 69, Hex("01 FE 01"), 10, wire::errors::UintTruncated(2, 1), 1},
      {"a message that ends where a value must begin", 69, Hex("01"), 10,
       wire::errors::MessageEndsInValue(), 1},
      {"an interface value's definition inside a definition", 65, Hex("05 01 54 FF 8B"), 10,
       wire::errors::InterfaceInDefinition(), 5},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream;
    wire::PayloadCursor in;
    in.Start(Span(c.body), 1000);
    wire::ValueVisitor quiet;
    // Definitions are not received here: the default stream refuses them.
    struct NoDefinitions final : wire::WalkStream {
      explicit NoDefinitions(Stream& s) : s(s) {}
      const ReceivedType* Find(TypeId id) override { return s.Find(id); }
      Stream& s;
    } no_definitions(stream);
    EXPECT_FALSE(wire::ValueWalker(in, no_definitions, c.max_nesting).WalkMessage(c.id, quiet));
    EXPECT_EQ(in.error(), c.error);
    EXPECT_EQ(in.error_offset(), 1000 + c.offset);
  }
}

}  // namespace
}  // namespace wiretest
