// talkery-dump's printing: the worked examples of the encoding, every kind of value, a history file
// written by the server and the calls talkery writes (both recorded by make-fixtures), and
// truncated, corrupted and hostile copies of them.
#include "tools/dump/dump.h"

#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/wire/wire_test_util.h"
#include "wire/record.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"

namespace dumptest {

struct Point {
  std::int16_t X = 0;
  std::int16_t Y = 0;
};
// Types built from a record carry the geo prefix, as in []geo.Point, while the record's own
// definition and values print as plain Point.
WIRE_RECORD(geo, Point, X, Y);

// The order in WIRE_RECORD below fixes the expected lines, the numbers 65 to 69 given to the field
// types, and the offsets, so a field added or moved changes the expected text of
// EveryKindOfValueAsTextAndAsJson throughout.
struct Everything {
  bool On = false;
  std::int64_t Int = 0;
  std::uint8_t Small = 0;
  double Real = 0;
  float Single = 0;
  std::complex<double> Wave;
  std::string Text;
  std::vector<std::uint8_t> Raw;
  std::vector<std::string> Words;
  std::array<std::int32_t, 2> Pair{};
  Point Origin;
  std::map<std::string, Point> Places;
  std::vector<Point> Path;
};
WIRE_RECORD(geo, Everything, On, Int, Small, Real, Single, Wave, Text, Raw, Words, Pair, Origin,
            Places, Path);

namespace {

using wiretest::Hex;
using wiretest::I;
using wiretest::ListDef;
using wiretest::Msg;
using wiretest::Rec;
using wiretest::RecordDef;
using wiretest::Str;
using wiretest::U;
using wiretest::Value;

class StringOutput final : public dump::Output {
 public:
  void Write(std::string_view text) override { text_ += text; }
  std::string text_;
};

struct Dumped {
  std::string out;
  dump::Outcome outcome;
};

// Returns the printed text together with the outcome, since a failed dump still prints what came
// before the error. The json argument overwrites options.json.
Dumped DumpOf(const std::string& bytes, bool json = false, dump::Options options = {},
              std::size_t max_per_read = std::numeric_limits<std::size_t>::max()) {
  wiretest::StringSource source(bytes, max_per_read);
  StringOutput out;
  options.json = json;
  Dumped run;
  run.outcome = dump::Dump(source, out, options);
  run.out = out.text_;
  return run;
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(TALKERY_DUMP_DATA) + "/" + name, std::ios::binary);
  // A missing file is reported here but the test goes on with an empty text, which is why
  // RecordedStreamsPrintAsTheirSavedDumps asserts that its stream is not empty.
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline and yields no empty line after the last one, so back() of the result
  // is the last line printed.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The offsets at which the messages of a sound stream begin, and its length.
std::vector<std::size_t> MessageStarts(const std::string& bytes) {
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  while (at < bytes.size()) {
    starts.push_back(at);
    const auto first = static_cast<std::uint8_t>(bytes[at]);
    std::size_t count = first;
    std::size_t prefix = 1;
    // A first byte up to 0x7F is the count itself. A larger one gives, as 256 minus its value, how
    // many big-endian count bytes follow: FE 01 00 has two of them, so the prefix is 3 bytes and
    // the count 256.
    if (first > 0x7F) {
      prefix += 256 - first;
      count = 0;
      for (std::size_t i = 1; i < prefix; ++i)
        count = count << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    }
    // The count leaves out its own prefix: the first client definition starts with 2E, 46 bytes,
    // so the next message starts at 0 + 1 + 46 = 47.
    at += prefix + count;
  }
  return starts;
}

// ----- the worked examples of the encoding -----

struct Example {
  const char* name;
  std::string bytes;
  // The whole dump expected, definitions included, not just the lines of the value.
  std::string text;
};

// The three messages take 47, 27 and 53 bytes, so a value appended to them starts at byte 127, the
// offset the examples expect. A type number is sent negative for a definition and positive for a
// value: 7F opens the definition of 64, and FF 82 a value of 65.
std::string ClientDefinitions() {
  return Hex("2E 7F 03 01 01 07 52 65 71 75 65 73 74 01 FF 80 00 01 02 01 0D 53 65 72 76 69 63 65"
             "4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00") +
         Hex("1A FF 81 03 01 01 0E 47 65 74 48 69 73 74 6F 72 79 41 72 67 73 01 FF 82 00 00 00") +
         Hex("34 FF 83 03 01 01 0F 53 65 6E 64 4D 65 73 73 61 67 65 41 72 67 73 01 FF 84 00 01"
             "02 01 06 53 65 6E 64 65 72 01 0C 00 01 07 43 6F 6E 74 65 6E 74 01 0C 00 00 00");
}

const std::string kClientDefinitionsText =
    "@0 define 64: record Request\n"
    "  ServiceMethod: string\n"
    "  Seq: uint\n"
    "@47 define 65: record GetHistoryArgs\n"
    "@74 define 66: record SendMessageArgs\n"
    "  Sender: string\n"
    "  Content: string\n";

// A server's reply definitions with forward references (65 names 67, 67 names 66).
std::string ReplyDefinitions() {
  return Hex("2A FF 81 03 01 01 0F 47 65 74 48 69 73 74 6F 72 79 52 65 70 6C 79 01 FF 82 00 01"
             "01 01 07 48 69 73 74 6F 72 79 01 FF 86 00 00 00") +
         Hex("1F FF 85 02 01 01 10 5B 5D 73 68 61 72 65 64 2E 4D 65 73 73 61 67 65 01 FF 86 00"
             "01 FF 84 00 00") +
         Hex("2C FF 83 03 01 01 07 4D 65 73 73 61 67 65 01 FF 84 00 01 02 01 06 53 65 6E 64 65"
             "72 01 0C 00 01 07 43 6F 6E 74 65 6E 74 01 0C 00 00 00");
}

// A reference inside a definition prints as a number, because neither 67 nor 66 has arrived when
// 65 is printed. A value after all three can use the names, as in list []shared.Message.
const std::string kReplyDefinitionsText =
    "@0 define 65: record GetHistoryReply\n"
    "  History: type 67\n"
    "@43 define 67: list []shared.Message of type 66\n"
    "@75 define 66: record Message\n"
    "  Sender: string\n"
    "  Content: string\n";

// A record's field that holds its zero is left out of the bytes and gets no line. Each field is
// sent as a step from the one before, starting at -1: with an empty Sender the step 02 leads
// straight to field 1, Content, and 00 ends the record. A single value that is no record has a 00
// in front instead, hence the two zeros in 03 06 00 00.
TEST(Dump, WorkedExamplesOfTheEncoding) {
  const std::vector<Example> examples = {
      {"zero as a single unsigned value", Hex("03 06 00 00"), "@0 value 3: 0\n"},
      {"empty text as a single value", Hex("03 0C 00 00"), "@0 value 6: \"\"\n"},
      {"the client's three definitions", ClientDefinitions() + Hex("03 FF 82 00"),
       kClientDefinitionsText + "@127 value 65: record GetHistoryArgs\n"},
      {"SendMessageArgs with both fields",
       ClientDefinitions() + Hex("0C FF 84 01 03 61 6E 6E 01 02 68 69 00"),
       kClientDefinitionsText +
           "@127 value 66: record SendMessageArgs\n  Sender: \"ann\"\n  Content: \"hi\"\n"},
      {"SendMessageArgs with an empty Sender", ClientDefinitions() + Hex("07 FF 84 02 02 68 69 00"),
       kClientDefinitionsText + "@127 value 66: record SendMessageArgs\n  Content: \"hi\"\n"},
      {"SendMessageArgs with both fields empty", ClientDefinitions() + Hex("03 FF 84 00"),
       kClientDefinitionsText + "@127 value 66: record SendMessageArgs\n"},
      {"a reply whose definitions refer forward",
       ReplyDefinitions() + Hex("0D FF 82 01 02 01 01 61 01 01 62 00 00 00"),
       kReplyDefinitionsText + "@120 value 65: record GetHistoryReply\n"
                               "  History: list []shared.Message, 2 elements\n"
                               "    [0]: record Message\n"
                               "      Sender: \"a\"\n"
                               "      Content: \"b\"\n"
                               "    [1]: record Message\n"},
      {"an empty history", ReplyDefinitions() + Hex("03 FF 82 00"),
       kReplyDefinitionsText + "@120 value 65: record GetHistoryReply\n"},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.name);
    const Dumped run = DumpOf(e.bytes);
    EXPECT_TRUE(run.outcome.error.ok()) << run.outcome.error.text();
    EXPECT_EQ(run.out, e.text);
  }
}

TEST(Dump, EveryKindOfValueAsTextAndAsJson) {
  Everything v;
  v.On = true;
  v.Int = -1000;
  v.Small = 255;
  v.Real = 3.14;
  // A whole number in a float prints as 1.0, which keeps it apart from an integer; the -2 in Wave
  // likewise prints as -2.0.
  v.Single = 1;
  v.Wave = {0.5, -2};
  // The check mark is printed as it is, while ESC, U+009B and U+202E come out escaped. The lone FF
  // at the end is not valid UTF-8: the text form shows it as \xff, and it decides how JSON
  // presents the whole field.
  v.Text = "tab\there \"quoted\" \\ \xE2\x9C\x93 \x1B[2J \xC2\x9B \xE2\x80\xAE bad:\xFF";
  v.Raw = {0x00, 0xAB, 0xFF};
  // The empty text still prints in the list, where dropping it would lose an element; as a field
  // of a record it would be left out.
  v.Words = {"a", ""};
  v.Pair = {7, -7};
  v.Places = {{"home", {1, 2}}};
  // The Point of two zeros prints as a bare record line, and as {} in JSON, so the element keeps
  // its place.
  v.Path = {{0, 0}, {-1, 1}};
  v.Origin = {3, 0};
  wire::TypeRegistry registry;
  wiretest::Pipe pipe;
  wire::StreamEncoder encoder(pipe, registry);
  ASSERT_TRUE(encoder.Encode(v).ok());

  const Dumped text = DumpOf(pipe.buffer());
  EXPECT_TRUE(text.outcome.error.ok()) << text.outcome.error.text();
  // Type numbers follow the order of the fields that need them. Point is defined once, as 67, and
  // the definitions of Places and Path both refer to it.
  EXPECT_EQ(text.out,
            "@0 define 64: record Everything\n"
            "  On: bool\n"
            "  Int: int\n"
            "  Small: uint\n"
            "  Real: float\n"
            "  Single: float\n"
            "  Wave: complex\n"
            "  Text: string\n"
            "  Raw: bytes\n"
            "  Words: type 65\n"
            "  Pair: type 66\n"
            "  Origin: type 67\n"
            "  Places: type 68\n"
            "  Path: type 69\n"
            "@151 define 65: list []string of string\n"
            "@174 define 66: array [2]int32 of int, length 2\n"
            "@199 define 67: record Point\n"
            "  X: int\n"
            "  Y: int\n"
            "@231 define 68: map map[string]geo.Point from string to type 67\n"
            "@269 define 69: list []geo.Point of type 67\n"
            "@296 value 64: record Everything\n"
            "  On: true\n"
            "  Int: -1000\n"
            "  Small: 255\n"
            "  Real: 3.14\n"
            "  Single: 1.0\n"
            "  Wave: complex(0.5, -2.0)\n"
            "  Text: \"tab\\there \\\"quoted\\\" \\\\ \xE2\x9C\x93 \\x1b[2J \\u009b \\u202e "
            "bad:\\xff\"\n"
            "  Raw: bytes(3) 00abff\n"
            "  Words: list []string, 2 elements\n"
            "    [0]: \"a\"\n"
            "    [1]: \"\"\n"
            "  Pair: array [2]int32, 2 elements\n"
            "    [0]: 7\n"
            "    [1]: -7\n"
            "  Origin: record Point\n"
            "    X: 3\n"
            "  Places: map map[string]geo.Point, 1 entry\n"
            "    [0] key: \"home\"\n"
            "    [0] value: record Point\n"
            "      X: 1\n"
            "      Y: 2\n"
            "  Path: list []geo.Point, 2 elements\n"
            "    [0]: record Point\n"
            "    [1]: record Point\n"
            "      X: -1\n"
            "      Y: 1\n");

  const Dumped json = DumpOf(pipe.buffer(), true);
  EXPECT_TRUE(json.outcome.error.ok()) << json.outcome.error.text();
  const std::vector<std::string> lines = Lines(json.out);
  // One line for each message: six definitions and the value. This check has to stop the test,
  // since lines[1] and lines[6] are read below.
  ASSERT_EQ(lines.size(), 7u) << json.out;
  EXPECT_EQ(lines[1],
            "{\"offset\":151,\"define\":65,\"kind\":\"list\",\"elem\":6,\"name\":\"[]string\","
            "\"header_id\":65}");
  // Because of its last byte, Text is given whole as hex under invalid_utf8 instead of as a
  // string. The map becomes an array of key and value objects, so a key need not be a JSON string.
  EXPECT_EQ(lines[6],
            "{\"offset\":296,\"value\":64,\"type\":\"Everything\",\"data\":{\"On\":true,"
            "\"Int\":-1000,\"Small\":255,\"Real\":3.14,\"Single\":1.0,"
            "\"Wave\":{\"real\":0.5,\"imag\":-2.0},"
            "\"Text\":{\"invalid_utf8\":\"" +
                std::string("7461620968657265202271756f74656422205c20e29c93201b5b324a20c29b20e280"
                            "ae206261643aff") +
                "\"},"
                "\"Raw\":{\"hex\":\"00abff\"},\"Words\":[\"a\",\"\"],\"Pair\":[7,-7],"
                "\"Origin\":{\"X\":3},\"Places\":[{\"key\":\"home\",\"value\":{\"X\":1,\"Y\":2}}],"
                "\"Path\":[{},{\"X\":-1,\"Y\":1}]}}");
}

TEST(Dump, TextThatIsWellFormedIsAJsonStringWithTerminalControlsEscaped) {
  // The zero delta of a single value is made with std::string(1, '\0'), because a "\0" literal
  // would convert to an empty string.
  const std::string bytes = Value(6, std::string(1, '\0') + Str("a\x1B[2J\xC2\x9B\xE2\x9C\x93\n"));
  EXPECT_EQ(DumpOf(bytes, true).out,
            "{\"offset\":0,\"value\":6,\"data\":\"a\\u001b[2J\\u009b\xE2\x9C\x93\\n\"}\n");
  EXPECT_EQ(DumpOf(bytes).out, "@0 value 6: \"a\\x1b[2J\\u009b\xE2\x9C\x93\\n\"\n");
}

TEST(Dump, NamesFromTheStreamAreEscapedAndCut) {
  // A field name this long is cut to its first 64 characters and followed by its full length in
  // bytes. The record's name holds control characters, so it is quoted and escaped, in the
  // definition and again in the value.
  const std::string long_name(300, 'N');
  const std::string bytes =
      RecordDef(64, "evil\x1B]0;title\x07", {{long_name, 6}}) + Value(64, Rec({{0, Str("x")}}));
  EXPECT_EQ(DumpOf(bytes).out,
            "@0 define 64: record \"evil\\x1b]0;title\\x07\"\n"
            "  " +
                std::string(64, 'N') +
                "...(300 bytes): string\n"
                "@" +
                std::to_string(MessageStarts(bytes)[1]) +
                " value 64: record \"evil\\x1b]0;title\\x07\"\n"
                "  " +
                std::string(64, 'N') + "...(300 bytes): \"x\"\n");
}

// A value of a dynamic type whose definition ends the message: the value goes on in the next one.
TEST(Dump, InterfaceValuesAndTheirDefinitions) {
  // Built by hand, since RecordDef gives a whole message and this definition sits inside a value's
  // message. Field 2 of the outer record makes it a record definition; inside, field 0 holds the
  // name and number, and field 1 a list of one field, X of type 2, int.
  const std::string point_def = Rec({{2, Rec({{0, wiretest::Header("Point", 70)},
                                              {1, U(1) + Rec({{0, Str("X")}, {1, I(2)}})}})}});
  // U(1) steps to Any and U(2) from there to field 2, After, so None is skipped and prints no
  // line. The value of type 70 takes 3 bytes, 01 0A 00, which the dump shows as hex rather than as
  // a record.
  const std::string bytes =
      RecordDef(64, "Holder", {{"Any", 8}, {"None", 8}, {"After", 6}}) +
      // Any: name, then the definition of 70, which ends the message.
      Msg(I(64) + U(1) + Str("geo.Point") + I(-70) + point_def) +
      // The next message goes on: the value's number, its byte count and its bytes, more fields.
      Msg(I(70) + U(3) + Rec({{0, I(5)}}).substr(0, 3) + U(2) + Str("end") + U(0));
  const Dumped run = DumpOf(bytes);
  EXPECT_TRUE(run.outcome.error.ok()) << run.outcome.error.text();
  EXPECT_EQ(run.out,
            "@0 define 64: record Holder\n"
            "  Any: interface\n"
            "  None: interface\n"
            "  After: string\n"
            "@" +
                std::to_string(MessageStarts(bytes)[1]) +
                " value 64: record Holder\n"
                "  Any: interface geo.Point\n"
                "    define 70: record Point\n"
                "      X: int\n"
                "    (continued in the message at @" +
                std::to_string(MessageStarts(bytes)[2]) +
                ")\n"
                "    value of type 70, bytes(3) 010a00\n"
                "  After: \"end\"\n");
}

// A JSON line stays one object when a value inside it cannot be read: what is open is closed.
TEST(Dump, JsonOfAValueThatFailsInsideAMapEntryIsStillOneObject) {
  const std::string definition = wiretest::MapDef(64, "m", 6, 2);
  // One entry whose key claims 5 bytes while only 61 is left. The message has its count at +0, the
  // type number at +1 and +2, the zero delta at +3, the number of entries at +4 and the key's
  // length at +5, which is the offset reported.
  const std::string bytes = definition + Value(64, Hex("00 01 05 61"));
  // What follows the first newline is the value's line. The entry shows as {} because its object
  // was already open when the key failed; it and the array are closed before the error and its
  // offset are added.
  EXPECT_EQ(DumpOf(bytes, true).out.substr(DumpOf(bytes, true).out.find('\n') + 1),
            "{\"offset\":" + std::to_string(definition.size()) +
                ",\"value\":64,\"type\":\"m\",\"data\":[{}],\"error\":\"wire: a text of 5 bytes "
                "exceeds the 1 bytes left in the message\",\"at\":" +
                std::to_string(definition.size() + 5) + "}\n");
}

// ----- recorded streams -----

struct Recorded {
  // The stream, with its saved text and JSON dumps beside it, all under TALKERY_DUMP_DATA.
  const char* name;
  const char* text;
  const char* json;
};

const Recorded kRecorded[] = {
    {"history.bin", "history.txt", "history.jsonl"},
    {"client_calls.bin", "client_calls.txt", "client_calls.jsonl"},
};

TEST(Dump, RecordedStreamsPrintAsTheirSavedDumps) {
  for (const Recorded& r : kRecorded) {
    SCOPED_TRACE(r.name);
    const std::string bytes = ReadFile(r.name);
    ASSERT_FALSE(bytes.empty());
    // The output must not depend on how the input is split: at 1 byte per read even a message's
    // count can arrive in pieces, while bytes.size() allows everything at once.
    for (const std::size_t per_read : {std::size_t{1}, std::size_t{7}, bytes.size()}) {
      const Dumped text = DumpOf(bytes, false, {}, per_read);
      EXPECT_TRUE(text.outcome.error.ok()) << text.outcome.error.text();
      EXPECT_EQ(text.out, ReadFile(r.text));
    }
    const Dumped json = DumpOf(bytes, true);
    EXPECT_TRUE(json.outcome.error.ok()) << json.outcome.error.text();
    EXPECT_EQ(json.out, ReadFile(r.json));
  }
}

// The full dump up to the line of the message at `offset` (all of it when there is none).
std::string DumpBefore(const std::string& full, std::size_t offset) {
  // The space ends the number, so @12 does not match @127. The newline put in front of it below
  // ties the match to the start of a line, so an offset quoted within a line is not taken for a
  // message.
  const std::string head = "@" + std::to_string(offset) + " ";
  if (full.starts_with(head)) return "";
  const std::size_t at = full.find("\n" + head);
  // The newline before the match belongs to the previous line, so it stays in the result.
  return at == std::string::npos ? full : full.substr(0, at + 1);
}

// Cut anywhere inside a message, a stream prints every message before it, then "unexpected EOF"
// at the cut. Cut between messages it is sound, unless the last whole message is a definition
// that the cut parts from its value.
TEST(Dump, TruncatedCopiesPrintWhatPrecedesTheCut) {
  for (const Recorded& r : kRecorded) {
    SCOPED_TRACE(r.name);
    const std::string bytes = ReadFile(r.name);
    const std::string full = ReadFile(r.text);
    std::vector<std::size_t> starts = MessageStarts(bytes);
    // The end of the stream serves as one more start, so that starts[m + 1] exists for every cut
    // tried below.
    starts.push_back(bytes.size());
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const Dumped run = DumpOf(bytes.substr(0, cut));
      std::size_t m = 0;  // the first message that does not end before the cut
      // Leaves starts[m] <= cut < starts[m + 1]. With starts 0, 47 and 74, a cut at 50 gives m =
      // 1, and so does a cut at 47, which then counts as a boundary.
      while (starts[m + 1] <= cut)
        ++m;
      const std::string before = DumpBefore(full, starts[m]);
      const bool boundary = starts[m] == cut;
      // What message m - 1 printed is the difference between two prefixes of the full dump. The
      // sizes are compared first because substr throws when asked to start past the end.
      const bool after_definition =
          m > 0 && DumpBefore(full, starts[m - 1]).size() < before.size() &&
          before.substr(DumpBefore(full, starts[m - 1]).size()).find(" define ") !=
              std::string::npos;
      // A cut at 0 also comes through here: an empty stream is sound and prints nothing.
      if (boundary && !after_definition) {
        EXPECT_TRUE(run.outcome.error.ok()) << run.outcome.error.text();
        EXPECT_EQ(run.out, before);
        continue;
      }
      EXPECT_EQ(run.outcome.error, base::UnexpectedEndOfStream());
      EXPECT_EQ(run.outcome.error_offset, cut);
      // The line names the start of the message and the byte where the input ran out: with starts
      // 0, 47 and 74, a cut at 50 gives "@47 error at byte 50". At a boundary after a definition
      // both numbers are the cut.
      EXPECT_EQ(run.out, before + "@" + std::to_string(starts[m]) + " error at byte " +
                             std::to_string(cut) + ": unexpected EOF\n");
    }
  }
}

// Any byte of a recorded stream replaced: the messages before it print as before, and the dump
// ends, sound or with one error line that names the failing message and a byte inside the input.
TEST(Dump, CorruptedCopiesPrintTheMessagesBeforeTheDamage) {
  for (const Recorded& r : kRecorded) {
    SCOPED_TRACE(r.name);
    const std::string bytes = ReadFile(r.name);
    const std::string full = ReadFile(r.text);
    const std::vector<std::size_t> starts = MessageStarts(bytes);
    std::size_t errors = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      const auto original = static_cast<std::uint8_t>(bytes[at]);
      // Read as the first byte of a number, 0x7F is the largest that stands for itself, 0x80 would
      // announce 128 further bytes, 0xF8 announces 8 and 0xFF one. The last choice flips a single
      // bit, so it differs from the original whatever that was.
      for (const std::uint8_t b : {0x00, 0x01, 0x7F, 0x80, 0xF8, 0xFF, original ^ 0x40}) {
        if (b == original) continue;
        std::string copy = bytes;
        copy[at] = static_cast<char>(b);
        SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(b));
        const Dumped run = DumpOf(copy);
        std::size_t m = 0;  // the message holding the changed byte
        // Here starts has no entry for the end of the stream, so the size is checked first and a
        // change in the last message leaves m at that message.
        while (m + 1 < starts.size() && starts[m + 1] <= at)
          ++m;
        const std::string before = DumpBefore(full, starts[m]);
        // Printing a message must not wait for or depend on later ones, so the lines before the
        // damaged message are the same as in the saved dump.
        ASSERT_TRUE(run.out.starts_with(before)) << run.out;
        // A damaged count must not make the dump print far more than it was given: 64 bytes of
        // output per byte of input is the bound.
        ASSERT_LE(run.out.size(), 64 * copy.size());
        // Some changes leave a sound stream, such as one letter of a text turned into another, and
        // they end the checks here.
        if (run.outcome.error.ok()) continue;
        ++errors;
        // The offset may equal the size, as when a raised count makes the dump run into the end of
        // the input.
        EXPECT_LE(run.outcome.error_offset, copy.size());
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().ends_with(" error at byte " +
                                           std::to_string(run.outcome.error_offset) + ": " +
                                           run.outcome.error.text()))
            << lines.back();
      }
    }
    // Six or seven replacements are tried per byte, so this asks for more than one error per byte
    // on average.
    EXPECT_GT(errors, bytes.size());  // most changes are seen as damage
  }
}

struct Hostile {
  const char* name;
  std::string bytes;
  // Also looked for unchanged inside the JSON line, so it must hold nothing that JSON would
  // escape.
  std::string error;
  // Counted from the start of the stream, not from the start of the failing message.
  std::uint64_t at;
};

TEST(Dump, DamagedInputEndsWithTheErrorAndItsOffset) {
  const std::string message = RecordDef(64, "M", {{"A", 6}, {"B", 2}});
  // Where a message after the definition begins. Its count takes one byte and the number 64 two,
  // so its data starts at value_at + 3; an error found in the byte after a field's step is at
  // value_at + 4.
  const std::size_t value_at = message.size();
  // In the case with one byte too many, substr(1) drops the old count so that Msg can write one
  // that covers the x, and the offset is that of the x. In the list case, 11 is the length of the
  // whole value message: 1 for the count, 2 for the type, 1 for the zero delta, 5 for 1000000000
  // and 2 for the elements.
  const std::vector<Hostile> cases = {
      {"a count of 2^33", U(std::uint64_t{1} << 33) + "x", "invalid message length", 0},
      {"a count's first byte out of range", Hex("80 00"),
       "wire: encoded unsigned integer out of range", 0},
      {"an empty message", Hex("00"), "wire: empty message", 1},
      {"a definition of a predefined number", RecordDef(63, "M", {}),
       "wire: duplicate type received", 1},
      {"a second definition of a number", message + message, "wire: duplicate type received",
       value_at + 1},
      {"a definition with one byte too many", Msg(message.substr(1) + "x"), "extra data in buffer",
       message.size()},
      {"a value of a number never defined", Value(70, Hex("00")),
       "wire: bad data: undefined type 70", 1},
      {"a field number past the last field", message + Value(64, Hex("03 00")),
       "wire: bad data: field numbers out of bounds", value_at + 3},
      {"a negative delta", message + Value(64, U(~std::uint64_t{0})),
       "wire: ignore decode: corrupted data: negative delta", value_at + 3},
      {"a text longer than its message", message + Value(64, Hex("01 05 61 00")),
       "wire: a text of 5 bytes exceeds the 2 bytes left in the message", value_at + 4},
      {"an integer cut short", message + Value(64, Hex("02 FE 01")),
       "wire: invalid uint data length 2: exceeds input size 1", value_at + 4},
      {"a single value without its zero delta", Value(6, Hex("01 00")),
       "wire: decode: corrupted data: non-zero delta for singleton", 2},
      {"a list longer than its message",
       ListDef(64, "[]int", 2) + Value(64, Hex("00") + U(1000000000) + Hex("02 04")),
       "wire: decoding array or slice: length exceeds input size (1000000000 elements)",
       ListDef(64, "[]int", 2).size() + 11},
      {"a value message after a definition is missing", message, "unexpected EOF", value_at},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    const Dumped run = DumpOf(c.bytes);
    EXPECT_EQ(run.outcome.error.text(), c.error);
    EXPECT_EQ(run.outcome.error_offset, c.at);
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(" error at byte " +
                                       std::to_string(run.outcome.error_offset) + ": " + c.error))
        << run.out;
    const Dumped json = DumpOf(c.bytes, true);
    // The JSON line has to report the same error and offset as the text dump, as the last two
    // members of its object.
    EXPECT_TRUE(json.out.ends_with(",\"error\":\"" + c.error +
                                   "\",\"at\":" + std::to_string(run.outcome.error_offset) + "}\n"))
        << json.out;
  }
}

// A list of itself nested deeper than the limit is refused with the limit's error, without
// recursion; within the limit it prints, each line indented at most a fixed width.
TEST(Dump, DeepNestingEndsAtTheLimitWithoutRecursion) {
  const std::string self_list = ListDef(64, "L", 64);
  auto nested = [&](int depth) {
    // Each 01 is a list with one element, itself a list, and the final 00 is an empty one, so a
    // level costs one byte and depth d makes d + 1 lists.
    return self_list +
           Value(64, Hex("00") + std::string(static_cast<std::size_t>(depth), '\x01') + Hex("00"));
  };
  dump::Options options;
  // Raised because the default refuses 20000 levels below, and this part needs 50000 to pass.
  options.limits.max_nesting = 100000;
  const Dumped deep = DumpOf(nested(50000), false, options);
  EXPECT_TRUE(deep.outcome.error.ok()) << deep.outcome.error.text();
  std::size_t longest = 0;
  for (const std::string& line : Lines(deep.out))
    longest = std::max(longest, line.size());
  EXPECT_LT(longest, 200u);

  const Dumped refused = DumpOf(nested(20000));
  EXPECT_EQ(refused.outcome.error.text(), "invalid nesting depth");
  // The definition, the value's line (the outermost list), 9999 lists inside it, the error.
  EXPECT_EQ(Lines(refused.out).size(), 1u + 1u + 9999u + 1u);
  const Dumped json = DumpOf(nested(20000), true);
  // The 10000 lists opened before the refusal are all closed again, so the line is still one
  // object with the error after its data.
  EXPECT_TRUE(json.out.ends_with("[" + std::string(10000, ']') +
                                 ",\"error\":\"invalid nesting depth\",\"at\":" +
                                 std::to_string(refused.outcome.error_offset) + "}\n"));
  // A tighter limit names itself, as the decoder's does.
  options.limits.max_nesting = 50;
  EXPECT_EQ(DumpOf(nested(60), false, options).outcome.error.text(),
            "invalid nesting depth: more than 50 levels (max_nesting)");
}

TEST(Dump, DefinitionsBeyondTheLimitsAreRefused) {
  dump::Options options;
  options.limits.max_definitions = 2;
  std::string three;
  // The numbers differ, so the third definition is refused for the limit and not as a duplicate.
  for (int n = 64; n < 67; ++n)
    three += RecordDef(n, "R", {{"A", 6}});
  EXPECT_EQ(DumpOf(three, false, options).outcome.error.text(),
            "wire: more than 2 type definitions received on one stream (max_definitions)");

  // Back to the defaults, so that the limit set next is the only one that can refuse the input.
  options = {};
  options.limits.max_record_fields = 3;
  EXPECT_EQ(
      DumpOf(RecordDef(64, "R", {{"A", 6}, {"B", 6}, {"C", 6}, {"D", 6}}), false, options)
          .outcome.error.text(),
      "wire: record definition of 4 fields exceeds the limit of 3 fields (max_record_fields)");

  options = {};
  // This limit covers the definitions of a stream together: each of the three is smaller than it,
  // but their sum is larger.
  options.limits.max_definition_bytes = 2 * RecordDef(64, "R", {{"A", 6}}).size();
  EXPECT_EQ(DumpOf(three, false, options).outcome.error.text(),
            "wire: type definitions of more than " +
                std::to_string(options.limits.max_definition_bytes) +
                " bytes received on one stream (max_definition_bytes)");
}

}  // namespace
}  // namespace dumptest
