// The line reader: line ends, the line limit, stopping, bytes read ahead.
#include "client/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <variant>

namespace client {
namespace {

// Serves scripted reads: byte chunks (each cut to the reader's room), then end of input. An Error
// step fails that read.
class ScriptedSource : public InputSource {
 public:
  using Step = std::variant<std::string, base::Error>;
  // The default `max_chunk` of SIZE_MAX leaves the size of the step and the reader's room as the
  // only limits on a read. A value of 1 hands the input over byte by byte.
  explicit ScriptedSource(std::deque<Step> steps, std::size_t max_chunk = SIZE_MAX)
      : steps_(std::move(steps)), max_chunk_(max_chunk) {}

  base::Result<std::size_t> Read(std::span<char> buffer) override {
    ++reads_;
    EXPECT_FALSE(buffer.empty());
    if (steps_.empty()) return std::size_t{0};
    if (auto* error = std::get_if<base::Error>(&steps_.front())) {
      // The error is copied out first, because `error` points into the front element that
      // pop_front destroys.
      base::Error e = *error;
      steps_.pop_front();
      return e;
    }
    auto& chunk = std::get<std::string>(steps_.front());
    // With a 5000-byte step, `max_chunk_` 1000 and room for 4096 bytes, n is 1000. An empty string
    // step gives n = 0, which the reader takes as end of input.
    const std::size_t n = std::min({chunk.size(), buffer.size(), max_chunk_});
    chunk.copy(buffer.data(), n);
    chunk.erase(0, n);
    // What did not fit stays at the front for the next read. A used-up step goes at once, since an
    // empty rest would otherwise be served as a false end of input.
    if (chunk.empty()) steps_.pop_front();
    return n;
  }

  int reads() const { return reads_; }

 private:
  std::deque<Step> steps_;
  std::size_t max_chunk_;
  int reads_ = 0;
};

// ReadLine gives nullopt both at end of input and after an error, so callers check
// `reader.error()` afterwards to tell the two apart.
std::vector<std::string> AllLines(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.ReadLine())
    lines.push_back(*line);
  return lines;
}

TEST(LineReader, SplitsLinesAndDropsOneCarriageReturn) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // A carriage return is dropped just before a line feed or at end of input, and just one of them:
  // "a\r\r\n" gives "a\r". An input of "\r" still yields one empty line because it held a byte,
  // while "" yields none.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"  Ann  \r\nhi\r\n", {"  Ann  ", "hi"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n\rc\n", {"a\rb", "\rc"}},
      {"\n\n", {"", ""}},
      {"last", {"last"}},
      {"x\nlast\r", {"x", "last"}},
      {"\r", {""}},
      {"\x1a\n", {"\x1a"}},
  };
  for (const Case& c : cases) {
    // With one byte per read, the carriage return and its line feed arrive in separate reads,
    // which must not change the result.
    for (const std::size_t chunk : {SIZE_MAX, std::size_t{1}}) {
      ScriptedSource source({c.in}, chunk);
      LineReader reader(source);
      EXPECT_EQ(AllLines(reader), c.want) << testing::PrintToString(c.in) << " chunk " << chunk;
      EXPECT_TRUE(reader.error().ok());
    }
  }
}

TEST(LineReader, AcceptsLinesUpToTheLimitAndStopsOnLongerOnes) {
  // The limit is 65536, and a line may have at most 65535 bytes ahead of its line feed.
  const std::size_t limit = LineReader::kMaxLineSize;
  const std::string x(limit - 1, 'x');  // 65535 bytes
  struct Case {
    std::string name;
    std::string in;
    std::vector<std::string> want;
    bool too_long;
  };
  // A carriage return counts towards the limit although it is dropped: 65534 bytes and CR LF pass,
  // while 65535 bytes and CR LF are too long. The count starts anew with each line, so a
  // full-length line between short ones passes.
  const Case cases[] = {
      {"65535 + LF", x + "\n", {x}, false},
      {"65534 + CR LF", x.substr(1) + "\r\n", {x.substr(1)}, false},
      {"65535 at end of input", x, {x}, false},
      {"65535 + CR LF", x + "\r\n", {}, true},
      {"65536 + LF", x + "x\n", {}, true},
      {"65536 at end of input", x + "x", {}, true},
      {"after a short line", "a\n" + x + "\nb\n", {"a", x, "b"}, false},
      {"growing buffer", std::string(5000, 'y') + "\nz", {std::string(5000, 'y'), "z"}, false},
      {"second line too long", "ok\n" + x + "x\nnever\n", {"ok"}, true},
  };
  for (const Case& c : cases) {
    // Reads of at most 1000 bytes spread a 65536-byte input over at least 66 reads, so the limit
    // is met while a line is being put together.
    ScriptedSource source({c.in}, 1000);
    LineReader reader(source);
    EXPECT_EQ(AllLines(reader), c.want) << c.name;
    if (c.too_long) {
      EXPECT_EQ(reader.error().text(), "input: token too long") << c.name;
    } else {
      EXPECT_TRUE(reader.error().ok()) << c.name;
    }
  }
}

TEST(LineReader, OnceStoppedYieldsNoLineAndReadsNoMore) {
  {
    // The "b\n" step after the error is the bait: a reader that carried on after the failure would
    // return "b" or raise the read count.
    ScriptedSource source(
        {std::string("a\n"), base::Error::Failure("input: broken"), std::string("b\n")});
    LineReader reader(source);
    EXPECT_EQ(reader.ReadLine(), "a");
    EXPECT_EQ(reader.ReadLine(), std::nullopt);
    EXPECT_EQ(reader.error().text(), "input: broken");
    const int reads = source.reads();
    EXPECT_EQ(reader.ReadLine(), std::nullopt);
    EXPECT_EQ(source.reads(), reads);
  }
  {
    // Without a line feed the two reads join into one last line, "ab", which is delivered once the
    // source reports end of input.
    ScriptedSource source({std::string("a"), std::string("b")});
    LineReader reader(source);
    EXPECT_EQ(reader.ReadLine(), "ab");
    EXPECT_EQ(reader.ReadLine(), std::nullopt);
    const int reads = source.reads();
    EXPECT_EQ(reader.ReadLine(), std::nullopt);
    EXPECT_EQ(source.reads(), reads);
    EXPECT_TRUE(reader.error().ok());
  }
}

TEST(LineReader, KeepsBytesReadAheadForTheNextLine) {
  // The first read brings two whole lines and "sec". The read count stays at 1 for both lines, and
  // the kept "sec" is then joined to "ond".
  ScriptedSource source({std::string("name\nfirst\nsec"), std::string("ond\n")});
  LineReader reader(source);
  EXPECT_EQ(reader.ReadLine(), "name");
  EXPECT_EQ(source.reads(), 1);
  EXPECT_EQ(reader.ReadLine(), "first");
  EXPECT_EQ(source.reads(), 1);
  EXPECT_EQ(reader.ReadLine(), "second");
}

}  // namespace
}  // namespace client
