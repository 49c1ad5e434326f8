// talkery-dump's memory stays within a fixed multiple of the bytes it reads, whatever they claim.
// This test program replaces the global operator new to follow the bytes held at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/counting_new.h"
#include "tests/wire/wire_test_util.h"
#include "tools/dump/dump.h"

namespace {

using wiretest::Hex;
using wiretest::ListDef;
using wiretest::Msg;
using wiretest::RecordDef;
using wiretest::U;
using wiretest::Value;

class CountingOutput final : public dump::Output {
 public:
  void Write(std::string_view text) override { bytes += text.size(); }
  std::size_t bytes = 0;
};

struct Measured {
  std::size_t peak_bytes = 0;  // the most held at once during the dump, beyond what was held before
  std::size_t output_bytes = 0;
  dump::Outcome outcome;
};

Measured Measure(const std::string& input) {
  wiretest::StringSource source(input);
  CountingOutput out;
  Measured m;
  const auto before = static_cast<std::size_t>(testsupport::LiveBytes());
  testsupport::ResetHighWater();
  m.outcome = dump::Dump(source, out);
  m.peak_bytes = static_cast<std::size_t>(testsupport::HighWaterBytes()) - before;
  m.output_bytes = out.bytes;
  return m;
}

// The reading buffer and a few tables: held whatever the input.
constexpr std::size_t kFixed = 256 << 10;
// Per byte of input at most: the deepest input holds one open value (a few dozen bytes, twice while
// the stack grows) per byte, and prints one indented line per byte.
constexpr std::size_t kPerByte = 128;

TEST(DumpMemory, StaysWithinAFixedMultipleOfTheInput) {
  if (!testsupport::kTracksNew) GTEST_SKIP() << "operator new belongs to the sanitizer here";
  const std::string list = ListDef(64, "L", 64);
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"a count of nearly 2^33 bytes, then 100",
       U((std::uint64_t{1} << 33) - 1) + std::string(100, 'x')},
      {"a list of 2^40 elements, then 3 bytes",
       ListDef(64, "[]int", 2) +
           Value(64, Hex("00") + U(std::uint64_t{1} << 40) + Hex("02 04 06"))},
      {"lists nested 9999 deep",
       list + Value(64, Hex("00") + std::string(9999, '\x01') + Hex("00"))},
      {"a record definition with 4000 fields",
       [] {
         std::vector<wiretest::FieldDef> fields;
         for (int i = 0; i < 4000; ++i)
           fields.push_back({"F" + std::to_string(i), 6});
         return RecordDef(64, "R", fields);
       }()},
      {"a megabyte of text", RecordDef(64, "R", {{"T", 6}}) +
                                 Value(64, U(1) + U(1 << 20) + std::string(1 << 20, 'a') + U(0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured m = Measure(c.input);
    std::printf("%s: %zu bytes in, %zu bytes held at most, %zu bytes printed\n", c.name,
                c.input.size(), m.peak_bytes, m.output_bytes);
    EXPECT_LE(m.peak_bytes, kFixed + kPerByte * c.input.size()) << m.peak_bytes;
    EXPECT_LE(m.output_bytes, kPerByte * c.input.size()) << m.output_bytes;
  }
}

}  // namespace
