// False counts cost no memory that was not sent. This test program replaces the global operator
// new to record the largest single request, and reads the peak resident size of the process, so
// that a count promising gigabytes followed by a few bytes can be shown to reserve far less.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "chat/records.h"
#include "test_records.h"
#include "tests/support/counting_new.h"
#include "wire/span_source.h"
#include "wire_test_util.h"

namespace wiretest {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

struct FalseCountCase {
  const char* name;
  std::string bytes;
  std::string error;
  bool into_text = false;  // decoded into a string rather than a record
};

TEST(FalseCounts, CostNoMemoryThatWasNotSent) {
  const std::uint64_t most = (std::uint64_t{1} << 33) - 1;
  const FalseCountCase cases[] = {
      {"message count of 2^33 - 1", U(most) + Hex("FF 82 01 02 03"), "unexpected EOF"},
      {"message count of 2^32 after definitions",
       RecordDef(70, "AllKinds", {{"Ints", 71}}) + ListDef(71, "[]int32", 2) +
           U(std::uint64_t{1} << 32) + Hex("FF 8C 01"),
       "unexpected EOF"},
      // 2^31 elements of 4 bytes are allowed, but only the bytes sent may be reserved.
      {"list count of 2^31",
       RecordDef(70, "AllKinds", {{"Ints", 71}}) + ListDef(71, "[]int32", 2) +
           Value(70, Hex("01") + U(std::uint64_t{1} << 31) + Hex("02 04")),
       ""},
      {"list of records with a count of 2^26",
       RecordDef(70, "AllKinds", {{"Inners", 71}}) + ListDef(71, "[]Inner", 72) +
           RecordDef(72, "Inner", {{"A", 2}, {"B", 6}}) +
           Value(70, Hex("01") + U(std::uint64_t{1} << 26) + Hex("00 00")),
       ""},
      {"text count of 2^32", Value(6, Hex("00") + U(std::uint64_t{1} << 32) + "abc"),
       "wire: bad string slice length: 4294967296", true},
  };
  // A source that lends what it holds is no more trusted: the count is believed only as far as
  // the bytes it holds.
  for (const Lending lending : {Lending::kNo, Lending::kYes}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + LendingName(lending));
      Reader reader(c.bytes, lending);
      const std::size_t peak_before = PeakResidentBytes();
      testsupport::ResetLargestRequest();
      AllKinds all;
      std::string text;
      const base::Error error =
          c.into_text ? reader.decoder.Decode(text) : reader.decoder.Decode(all);
      const std::size_t largest = testsupport::LargestRequest();
      const std::size_t growth = PeakResidentBytes() - peak_before;

      EXPECT_FALSE(error.ok());
      if (!c.error.empty()) {
        EXPECT_EQ(error.text(), c.error);
      }
      if (testsupport::kTracksNew) {
        EXPECT_LT(largest, 64 * kMiB);
      }
      EXPECT_LT(growth, 256 * kMiB);
    }
  }
}

// A message the source lends whole is read where it lies: skipping a megabyte of it takes no
// buffer of the decoder's own, where reading it copies it all first.
TEST(LentMessages, AreReadWhereTheyLie) {
  if (!testsupport::kTracksNew) GTEST_SKIP() << "allocations are not counted under this sanitizer";
  const std::string stream = RecordDef(70, "Inner", {{"A", 2}, {"B", 6}}) +
                             Value(70, Rec({{1, Str(std::string(kMiB, 'x'))}}));
  for (const Lending lending : {Lending::kNo, Lending::kYes}) {
    SCOPED_TRACE(LendingName(lending));
    Reader reader(stream, lending);
    testsupport::ResetHighWater();
    const std::int64_t before = testsupport::LiveBytes();
    const base::Error error = reader.decoder.Skip();
    ASSERT_TRUE(error.ok()) << error.text();
    const std::int64_t held = testsupport::HighWaterBytes() - before;
    if (lending == Lending::kYes) {
      EXPECT_LT(held, 16 << 10);
    } else {
      EXPECT_GT(held, static_cast<std::int64_t>(kMiB));
    }
  }
}

// The library's source over bytes in memory lends them the same way.
TEST(LentMessages, SpanSourceLendsThem) {
  if (!testsupport::kTracksNew) GTEST_SKIP() << "allocations are not counted under this sanitizer";
  const std::string stream = RecordDef(70, "Inner", {{"A", 2}, {"B", 6}}) +
                             Value(70, Rec({{1, Str(std::string(kMiB, 'x'))}}));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(stream.data()),
                                            stream.size());
  for (const bool lends : {false, true}) {
    SCOPED_TRACE(lends ? "lent" : "read");
    wire::SpanSource source(bytes, {.lends = lends});
    wire::TypeRegistry registry;
    wire::StreamDecoder decoder(source, registry);
    testsupport::ResetHighWater();
    const std::int64_t before = testsupport::LiveBytes();
    const base::Error error = decoder.Skip();
    ASSERT_TRUE(error.ok()) << error.text();
    const std::int64_t held = testsupport::HighWaterBytes() - before;
    if (lends) {
      EXPECT_LT(held, 16 << 10);
    } else {
      EXPECT_GT(held, static_cast<std::int64_t>(kMiB));
    }
  }
}

}  // namespace
}  // namespace wiretest
