// What hostile shapes cost a decoder, measured: CPU time (getrusage, every thread of the process)
// as a multiple of an ordinary reply of the same size decoded in the same run, the high-water mark
// of live allocations (this program replaces the global operator new), the memory kept for
// received definitions, and decoding nested to the limit on a thread with a small stack.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bench/hostile_shapes.h"
#include "chat/records.h"
#include "test_records.h"
#include "tests/support/counting_new.h"
#include "wire_test_util.h"

namespace wiretest {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

enum class Into { kHistory, kMessage, kNode, kSkip };

// Decodes one value of `stream` on a fresh decoder.
base::Error DecodeOnce(const std::string& stream, Into into, const wire::DecoderLimits& limits,
                       NodeMessage* node_out = nullptr) {
  StringSource source(stream);
  wire::TypeRegistry registry;
  wire::StreamDecoder decoder(source, limits, registry);
  switch (into) {
    case Into::kHistory: {
      chat::GetHistoryReply reply;
      return decoder.Decode(reply);
    }
    case Into::kMessage: {
      chat::Message message;
      return decoder.Decode(message);
    }
    case Into::kNode: {
      if (node_out != nullptr) return decoder.Decode(*node_out);
      NodeMessage node;
      return decoder.Decode(node);
    }
    case Into::kSkip:
      return decoder.Skip();
  }
  return {};
}

// CPU seconds per byte of decoding `stream`, the best of `runs` (the least disturbed by others).
double CpuPerByte(const std::string& stream, Into into, int runs) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const double before = CpuSeconds();
    const base::Error error = DecodeOnce(stream, into, {});
    const double spent = CpuSeconds() - before;
    EXPECT_TRUE(error.ok()) << error.text();
    best = std::min(best, spent);
  }
  return std::max(best, 1e-4) / static_cast<double>(stream.size());
}

struct ShapeCase {
  const char* name;
  std::string stream;
  Into into;
};

std::vector<ShapeCase> Shapes() {
  std::vector<ShapeCase> shapes;
  for (int depth : {3, 200, 10000}) {
    const std::string stream = EmptyListsAtDepth(depth, kMiB);
    shapes.push_back({"empty lists at a depth, read", stream, Into::kMessage});
    shapes.push_back({"empty lists at a depth, skipped", stream, Into::kSkip});
  }
  for (int depth : {200, 10000}) {
    const std::string stream = DeepChains(depth, kMiB);
    shapes.push_back({"chains down to a depth, read", stream, Into::kMessage});
    shapes.push_back({"chains down to a depth, skipped", stream, Into::kSkip});
  }
  const std::string records = DeepRecords(4999, kMiB);
  shapes.push_back({"self-referring records, read into Node", records, Into::kNode});
  shapes.push_back({"self-referring records, read", records, Into::kMessage});
  shapes.push_back({"self-referring records, skipped", records, Into::kSkip});
  const std::string fresh = ManyFreshDefinitions(4000);
  shapes.push_back({"fields each a fresh definition, read", fresh, Into::kMessage});
  shapes.push_back({"fields each a fresh definition, skipped", fresh, Into::kSkip});
  return shapes;
}

// Every shape costs at most a small multiple of the CPU time per byte of an ordinary reply; before
// the decoder kept its own stack, elements at depth 200 cost a thread each (thousands of times).
TEST(HostileCost, CpuPerByteIsASmallMultipleOfAnOrdinaryReply) {
#if defined(__GLIBC__)
  // Measured on a warm heap: memory freed by one run stays for the next instead of going back to
  // the system, so the best of the runs is the decoder's own work, not the page faults of fresh
  // memory, whose cost varies with the machine's state (read into Node allocates about twenty
  // times the bytes).
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
  const std::string history = HistoryReply(kMiB);
  ASSERT_FALSE(history.empty());
  const double ordinary = CpuPerByte(history, Into::kHistory, 5);
  for (const ShapeCase& shape : Shapes()) {
    const double ratio = CpuPerByte(shape.stream, shape.into, 3) / ordinary;
    std::printf("%-45s %8zu bytes  %6.2f x history reply\n", shape.name, shape.stream.size(),
                ratio);
    // The benchmark's target is 10; the slack covers a loaded machine and sanitizer builds. Read
    // into Node, every four bytes make a Node and a list for it, which costs what the local type
    // costs to allocate.
    EXPECT_LT(ratio, shape.into == Into::kNode ? 120 : 40) << shape.name;
  }
}

// Live allocations while decoding stay a small multiple of the bytes received. Read into Node, each
// two bytes of input make a Node, whose size the local program chose: that one is bounded by it.
TEST(HostileCost, AllocationHighWaterIsASmallMultipleOfTheBytes) {
  if (!testsupport::kTracksNew) GTEST_SKIP() << "allocations are not counted under this sanitizer";
  for (const ShapeCase& shape : Shapes()) {
    const std::int64_t base = testsupport::LiveBytes();
    testsupport::ResetHighWater();
    const base::Error error = DecodeOnce(shape.stream, shape.into, {});
    ASSERT_TRUE(error.ok()) << shape.name << ": " << error.text();
    const double ratio = static_cast<double>(testsupport::HighWaterBytes() - base) /
                         static_cast<double>(shape.stream.size());
    std::printf("%-45s allocation high water %6.2f x the bytes\n", shape.name, ratio);
    // Definitions are kept within 16 times their bytes; values need only the payload and a stack
    // of frames bounded by the nesting limit.
    const bool definitions = std::string(shape.name).starts_with("fields each");
    const double bound = shape.into == Into::kNode ? 2.0 + sizeof(Node) : definitions ? 16 : 4;
    EXPECT_LT(ratio, bound) << shape.name;
  }
}

// A count that promises megabytes and then a few bytes costs a few kilobytes, not the promise (a
// finding of the fuzzers: each such input used to cost an allocation of the promised size).
TEST(HostileCost, AFalseMessageCountCostsOnlyWhatWasSent) {
  if (!testsupport::kTracksNew) GTEST_SKIP() << "allocations are not counted under this sanitizer";
  for (std::uint64_t promised :
       {std::uint64_t{100000}, std::uint64_t{10000000}, std::uint64_t{1} << 32}) {
    SCOPED_TRACE(promised);
    const std::string stream = U(promised) + "abcdef";
    const std::int64_t base = testsupport::LiveBytes();
    testsupport::ResetHighWater();
    EXPECT_EQ(DecodeOnce(stream, Into::kSkip, {}).text(), "unexpected EOF");
    EXPECT_LT(testsupport::HighWaterBytes() - base, 256 * 1024);
  }
}

// Small list definitions, each of a number of its own, made as they are read, up to `total` bytes.
class FloodSource : public wire::ByteSource {
 public:
  explicit FloodSource(std::size_t total) : total_(total) {}
  wire::IoResult Read(std::span<std::uint8_t> out) override {
    if (sent_ == total_) return {0, base::EndOfStream()};
    if (pending_.empty()) pending_ = SmallDefinitions(1000, next_), next_ += 1000;
    const std::size_t n = std::min({out.size(), pending_.size(), total_ - sent_});
    std::memcpy(out.data(), pending_.data(), n);
    pending_.erase(0, n);
    sent_ += n;
    return {n, {}};
  }
  std::size_t sent() const { return sent_; }

 private:
  std::size_t total_;
  std::size_t sent_ = 0;
  std::int32_t next_ = 64;
  std::string pending_;
};

// Live bytes a decoder keeps after receiving `stream` (definitions only), over its size.
double KeptPerByte(const std::string& stream, const wire::DecoderLimits& limits,
                   base::Error* error) {
  StringSource source(stream);
  wire::TypeRegistry registry;
  const std::int64_t base = testsupport::LiveBytes();
  wire::StreamDecoder decoder(source, limits, registry);
  *error = decoder.Skip();  // reads every definition, then finds the stream ended
  return static_cast<double>(testsupport::LiveBytes() - base) / static_cast<double>(stream.size());
}

// A decoder keeps received definitions in a small multiple of their bytes; a peer that sends more
// than the limits allow is refused at the limit.
TEST(HostileCost, ReceivedDefinitionsAreKeptCompactly) {
  if (!testsupport::kTracksNew) GTEST_SKIP() << "allocations are not counted under this sanitizer";
  wire::DecoderLimits unlimited;
  unlimited.max_definitions = std::size_t{1} << 30;
  unlimited.max_definition_bytes = std::uint64_t{1} << 40;
  // Record definitions chained one inside the next, and a value nested through all of them, so
  // that a matcher and a skip plan are built for each.
  std::string records;
  std::string nested = Rec({});
  for (int k = 0; k < 2000; ++k) {
    records += RecordDef(100 + k, "R" + std::to_string(k), {{"A", 2}, {"Next", 101 + k}});
    if (k > 0) nested = Rec({{1, nested}});
  }
  records += RecordDef(2100, "Last", {{"A", 2}});
  const struct {
    const char* name;
    std::string stream;
    std::string error;
  } cases[] = {
      {"1000 list definitions", SmallDefinitions(1000), "unexpected EOF"},
      {"100000 list definitions", SmallDefinitions(100000), "unexpected EOF"},
      {"4000 fields, each a fresh definition, skipped", ManyFreshDefinitions(4000), ""},
      {"2000 records, each inside the next, skipped", records + Value(100, nested), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error error;
    const double kept = KeptPerByte(c.stream, unlimited, &error);
    EXPECT_EQ(error.text(), c.error);
    std::printf("%-50s %8zu bytes: %5.1f bytes kept per byte received\n", c.name, c.stream.size(),
                kept);
    // A constant for the tables' first blocks, then at most 16 bytes per byte received.
    EXPECT_LT(kept * static_cast<double>(c.stream.size()),
              16.0 * static_cast<double>(c.stream.size()) + 64 * 1024);
  }
  // With the default limits, a stream of 34 MB of definitions is refused at 1 MiB of them.
  FloodSource flood(34000000);
  wire::TypeRegistry registry;
  const std::int64_t base = testsupport::LiveBytes();
  testsupport::ResetHighWater();
  {
    wire::StreamDecoder decoder(flood, registry);
    const base::Error error = decoder.Skip();
    EXPECT_NE(error.text().find("(max_definition"), std::string::npos) << error.text();
    std::printf("flood: refused after %zu bytes: %s; %lld bytes kept\n", flood.sent(),
                error.text().c_str(), static_cast<long long>(testsupport::LiveBytes() - base));
    EXPECT_LT(testsupport::LiveBytes() - base, 16 * static_cast<std::int64_t>(kMiB));
  }
  EXPECT_LT(testsupport::HighWaterBytes() - base, 16 * static_cast<std::int64_t>(kMiB));
}

// Runs `body` on a thread whose stack is `stack_bytes`.
void OnSmallStack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Values nested to the limit, of every container kind, are read and skipped without the stack
// growing with the depth: on a thread with a 512 KiB stack, in every build.
TEST(HostileCost, NestingToTheLimitNeedsNoStackOfItsOwn) {
  constexpr int kLimit = 10000;
  std::string map_value;  // a map of int to itself, one entry per level
  for (int k = 3; k < kLimit; ++k)
    map_value += U(1) + I(k);
  map_value += U(0);
  std::string array_value;  // arrays of one list of one array ..., down to an empty list
  for (int level = 2; level < kLimit - 1; ++level)
    array_value += U(1);
  array_value += U(0);
  const std::string map_stream = MapDef(100, "", 2, 100) + ShapeMessage(100, map_value);
  const std::string array_stream =
      ArrayDef(100, "", 101, 1) + ListDef(101, "", 100) + ShapeMessage(100, array_value);
  struct Case {
    const char* name;
    std::string stream;
    Into into;
    int depth;  // of the stream, counting the message as 1
  };
  const Case cases[] = {
      {"lists", EmptyListsAtDepth(kLimit, 4096), Into::kMessage, kLimit},
      {"maps", map_stream, Into::kMessage, kLimit - 1},
      {"arrays and lists", array_stream, Into::kMessage, kLimit - 1},
      {"records read into Node", DeepRecords(4999, 20000), Into::kNode, kLimit},
      {"records", DeepRecords(4999, 20000), Into::kMessage, kLimit},
  };
  for (const Case& c : cases) {
    for (Into into : {c.into, Into::kSkip}) {
      SCOPED_TRACE(std::string(c.name) + (into == Into::kSkip ? ", skipped" : ", read"));
      base::Error within;
      base::Error beyond;
      // Records read into Node are made and destroyed here: a chain of them is destroyed
      // recursively, which is the local type's own affair.
      NodeMessage node;
      NodeMessage node_beyond;
      OnSmallStack(512 * 1024, [&] {
        within = DecodeOnce(c.stream, into, {}, &node);
        wire::DecoderLimits tighter;
        tighter.max_nesting = c.depth - 1;
        beyond = DecodeOnce(c.stream, into, tighter, &node_beyond);
      });
      EXPECT_TRUE(within.ok()) << within.text();
      EXPECT_EQ(beyond.text(), "invalid nesting depth: more than " + std::to_string(c.depth - 1) +
                                   " levels (max_nesting)");
    }
  }
}

}  // namespace
}  // namespace wiretest
