// The call framing's write buffer: one destination write per flush, large writes passed through,
// and a first failure that is never forgotten.
#include "remote/buffered_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

namespace remote {
namespace {

// Records every write it receives; can be told to take only part of the next write.
class RecordingSink final : public wire::ByteSink {
 public:
  struct Limit {
    std::size_t take;
    base::Error error;
  };

  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    if (!limit) return {bytes.size(), {}};
    const Limit l = *limit;
    limit.reset();
    return {std::min(l.take, bytes.size()), l.error};
  }

  std::vector<std::vector<std::uint8_t>> writes;
  std::optional<Limit> limit;
};

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

std::vector<std::uint8_t> Joined(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(BufferedWriterTest, SmallWritesLeaveTogetherInOneFlush) {
  RecordingSink sink;
  BufferedWriter writer(sink);
  const auto a = Bytes(47), b = Bytes(27, 100), c = Bytes(31, 200);
  for (const auto* part : {&a, &b, &c}) {
    const wire::IoResult result = writer.Write(*part);
    EXPECT_EQ(result.count, part->size());
    EXPECT_TRUE(result.error.ok());
  }
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_TRUE(writer.Flush().ok());
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], Joined({a, b, c}));
  EXPECT_TRUE(writer.Flush().ok());  // nothing held: no write at all
  EXPECT_EQ(sink.writes.size(), 1u);
}

// How the bytes of writes that overflow the buffer reach the destination; the stream of bytes is
// the same whatever the split.
struct SplitCase {
  const char* name;
  std::vector<std::size_t> writes;
  std::vector<std::size_t> expected;  // sizes of the destination writes, the final flush included
};

// Test parameters print as their case name.
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.name;
}

class BufferedWriterSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(BufferedWriterSplitTest, KeepsTheBytesAndSplitsAsExpected) {
  RecordingSink sink;
  BufferedWriter writer(sink);
  std::vector<std::vector<std::uint8_t>> parts;
  for (std::size_t i = 0; i < GetParam().writes.size(); ++i) {
    parts.push_back(Bytes(GetParam().writes[i], static_cast<std::uint8_t>(i * 37)));
    EXPECT_EQ(writer.Write(parts.back()).count, parts.back().size());
  }
  ASSERT_TRUE(writer.Flush().ok());
  std::vector<std::size_t> sizes;
  for (const auto& w : sink.writes)
    sizes.push_back(w.size());
  EXPECT_EQ(sizes, GetParam().expected);
  EXPECT_EQ(Joined(sink.writes), Joined(parts));
}

INSTANTIATE_TEST_SUITE_P(
    Splits, BufferedWriterSplitTest,
    ::testing::Values(SplitCase{"ExactlyFull", {4000, 96}, {4096}},
                      SplitCase{"LargeIntoEmptyBypasses", {10000}, {10000}},
                      SplitCase{"OverflowFillsThenFlushes", {100, 4000}, {4096, 4}},
                      SplitCase{"OverflowRemainderBypasses", {100, 9000}, {4096, 5004}},
                      SplitCase{"ByteAfterFull", {4096, 1}, {4096, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BufferedWriterTest, FailedFlushIsRecordedForEver) {
  RecordingSink sink;
  BufferedWriter writer(sink);
  ASSERT_TRUE(writer.Write(Bytes(100)).error.ok());
  sink.limit = RecordingSink::Limit{40, base::Error::Failure("write tcp a->b: write: Broken pipe")};
  EXPECT_EQ(writer.Flush().text(), "write tcp a->b: write: Broken pipe");
  EXPECT_EQ(writer.buffered(), 60u);  // what did not leave is kept, counted

  // Every later write and flush fails the same way and sends nothing.
  const wire::IoResult big = writer.Write(Bytes(5000));
  EXPECT_EQ(big.count, 0u);
  EXPECT_EQ(big.error.text(), "write tcp a->b: write: Broken pipe");
  EXPECT_EQ(writer.Write(Bytes(10)).error.text(), "write tcp a->b: write: Broken pipe");
  EXPECT_EQ(writer.Flush().text(), "write tcp a->b: write: Broken pipe");
  EXPECT_EQ(sink.writes.size(), 1u);
}

TEST(BufferedWriterTest, ShortWriteWithoutErrorIsAnError) {
  RecordingSink sink;
  BufferedWriter writer(sink);
  ASSERT_TRUE(writer.Write(Bytes(10)).error.ok());
  sink.limit = RecordingSink::Limit{4, {}};
  EXPECT_EQ(writer.Flush().text(), "short write");
  EXPECT_EQ(writer.buffered(), 6u);
  EXPECT_EQ(writer.Flush().text(), "short write");
  EXPECT_EQ(sink.writes.size(), 1u);

  // A short pass-through write ends the same way instead of retrying without end.
  RecordingSink other;
  BufferedWriter direct(other);
  other.limit = RecordingSink::Limit{0, {}};
  const wire::IoResult result = direct.Write(Bytes(5000));
  EXPECT_EQ(result.count, 0u);
  EXPECT_EQ(result.error.text(), "short write");
  EXPECT_EQ(other.writes.size(), 1u);
}

TEST(BufferedWriterTest, FailureWhileOverflowingReportsWhatWasAccepted) {
  RecordingSink sink;
  BufferedWriter writer(sink);
  ASSERT_TRUE(writer.Write(Bytes(96)).error.ok());
  sink.limit = RecordingSink::Limit{0, base::Error::Failure("boom")};
  // 4000 bytes fill the buffer before the failing flush; the rest is refused.
  const wire::IoResult result = writer.Write(Bytes(5000));
  EXPECT_EQ(result.count, 4000u);
  EXPECT_EQ(result.error.text(), "boom");
  EXPECT_EQ(writer.buffered(), 4096u);
}

}  // namespace
}  // namespace remote
