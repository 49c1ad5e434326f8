// The console reader against a console played by the test: each read returns what Windows
// documents for ReadConsoleW (characters; nothing with ERROR_OPERATION_ABORTED after Ctrl+C or
// Ctrl+Break; a success with the count untouched after CancelSynchronousIo), so that the paths a
// real console takes run on every platform.
#include "client/console_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/line_reader.h"

namespace client {
namespace {

constexpr unsigned long kOperationAborted = 995;  // ERROR_OPERATION_ABORTED
constexpr unsigned long kInvalidHandle = 6;       // ERROR_INVALID_HANDLE

struct Step {
  enum class Kind {
    kChars,           // succeeds with `chars`
    kCtrlC,           // Ctrl+C or Ctrl+Break: succeeds, count 0, ERROR_OPERATION_ABORTED
    kCtrlCFailing,    // the same reported as a failure
    kNothing,         // succeeds with count 0 and no error: the end of the input
    kFails,           // fails with ERROR_INVALID_HANDLE
    kUntilCancelled,  // waits for CancelRead, then succeeds with the count untouched and
                      // ERROR_OPERATION_ABORTED; or, with `chars`, delivers them (the line was
                      // entered as the cancel came)
  };
  Kind kind;
  std::u16string chars = u"";
};

// What the console and the reader did, kept apart from the calls so that it outlives the reader.
struct ConsoleLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Step> script;
  int reads = 0;
  int cancels = 0;
  bool waiting = false;               // a read waits to be cancelled
  std::optional<unsigned long> mode;  // the console's mode; none: GetMode fails
  std::vector<unsigned long> modes_set;
};

class FakeConsole final : public ConsoleCalls {
 public:
  explicit FakeConsole(ConsoleLog& log) : log_(log) {}

  bool Read(std::span<char16_t> units, unsigned long* read, unsigned long* error) override {
    std::unique_lock lock(log_.mutex);
    ++log_.reads;
    *error = 0;
    if (log_.script.empty()) {
      ADD_FAILURE() << "a read after the script's end";
      *error = kInvalidHandle;
      return false;
    }
    const Step next = log_.script.front();
    log_.script.pop_front();
    switch (next.kind) {
      case Step::Kind::kChars:
        EXPECT_LE(next.chars.size(), units.size());
        std::copy(next.chars.begin(), next.chars.end(), units.begin());
        *read = static_cast<unsigned long>(next.chars.size());
        return true;
      case Step::Kind::kCtrlC:
        *read = 0;
        *error = kOperationAborted;
        return true;
      case Step::Kind::kCtrlCFailing:
        *read = 0;
        *error = kOperationAborted;
        return false;
      case Step::Kind::kNothing:
        *read = 0;
        return true;
      case Step::Kind::kFails:
        *error = kInvalidHandle;
        return false;
      case Step::Kind::kUntilCancelled: {
        const int cancels = log_.cancels;
        log_.waiting = true;
        log_.changed.notify_all();
        // A read nobody cancels would wait for good on a console; here it fails the test.
        const bool cancelled = log_.changed.wait_for(lock, std::chrono::seconds(10),
                                                     [&] { return log_.cancels > cancels; });
        log_.waiting = false;
        EXPECT_TRUE(cancelled) << "the pending read was never cancelled";
        if (!next.chars.empty()) {
          std::copy(next.chars.begin(), next.chars.end(), units.begin());
          *read = static_cast<unsigned long>(next.chars.size());
          return true;
        }
        *error = kOperationAborted;
        return true;
      }
    }
    return false;
  }

  void CancelRead() override {
    std::lock_guard lock(log_.mutex);
    ++log_.cancels;
    log_.changed.notify_all();
  }

  bool GetMode(unsigned long* mode) override {
    std::lock_guard lock(log_.mutex);
    if (!log_.mode) return false;
    *mode = *log_.mode;
    return true;
  }

  bool SetMode(unsigned long mode) override {
    std::lock_guard lock(log_.mutex);
    log_.modes_set.push_back(mode);
    log_.mode = mode;
    return true;
  }

  std::string Message(unsigned long error) override {
    return "system message " + std::to_string(error);
  }

 private:
  ConsoleLog& log_;
};

std::unique_ptr<ConsoleReader> ReaderOver(ConsoleLog& log) {
  return std::make_unique<ConsoleReader>(std::make_unique<FakeConsole>(log));
}

std::vector<std::string> AllLines(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.ReadLine())
    lines.push_back(*line);
  return lines;
}

// Ctrl+C or Ctrl+Break while a line is being typed aborts the console's read; the line typed next
// is still read. Only a read of nothing without that error ends the input.
TEST(ConsoleReader, AReadAbortedByACtrlEventIsMadeAgain) {
  using K = Step::Kind;
  struct Case {
    const char* name;
    std::deque<Step> script;
    std::vector<std::string> lines;
    std::string error;
  };
  const Case cases[] = {
      {"aborted",
       {{K::kChars, u"Ann\r\n"}, {K::kCtrlC}, {K::kChars, u"after\r\n"}, {K::kNothing}},
       {"Ann", "after"},
       ""},
      {"aborted twice, reported as a failure",
       {{K::kCtrlCFailing}, {K::kCtrlC}, {K::kChars, u"Ann\r\n"}, {K::kNothing}},
       {"Ann"},
       ""},
      {"aborted inside a line",
       {{K::kChars, u"hal"}, {K::kCtrlC}, {K::kChars, u"f\r\n"}, {K::kNothing}},
       {"half"},
       ""},
      {"a read of nothing ends the input", {{K::kNothing}}, {}, ""},
      {"a failed read stops the reader",
       {{K::kChars, u"Ann\r\n"}, {K::kFails}},
       {"Ann"},
       "input: system message 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleLog log;
    log.script = c.script;
    auto console = ReaderOver(log);
    LineReader reader(*console);
    EXPECT_EQ(AllLines(reader), c.lines);
    EXPECT_EQ(reader.error().text(), c.error);
    EXPECT_TRUE(log.script.empty()) << log.script.size() << " reads left";
  }
}

// The console is being closed while the flow waits for a line: the pending read is cancelled and
// the input ends, so the flow takes its end-of-input path at once; a line the console delivered
// as the cancel came is still served first. A read that comes later is not made at all.
TEST(ConsoleReader, EndInputCancelsThePendingReadAndEndsTheInput) {
  using K = Step::Kind;
  struct Case {
    const char* name;
    Step pending;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"cancelled", {K::kUntilCancelled}, {}},
      {"a line entered as the cancel came", {K::kUntilCancelled, u"last\r\n"}, {"last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleLog log;
    log.script = {{K::kChars, u"Ann\r\n"}, c.pending, {K::kChars, u"never\r\n"}};
    auto console = ReaderOver(log);
    LineReader reader(*console);
    ASSERT_EQ(reader.ReadLine(), "Ann");

    std::vector<std::string> lines;
    std::thread flow([&] { lines = AllLines(reader); });
    {
      std::unique_lock lock(log.mutex);
      log.changed.wait(lock, [&] { return log.waiting; });
    }
    console->EndInput();
    flow.join();
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(reader.error().ok()) << reader.error().text();
    EXPECT_GE(log.cancels, 1);
    EXPECT_EQ(log.reads, 2);
  }

  // Ended before a read starts: no read is made, and nothing is left to cancel.
  ConsoleLog idle;
  idle.script = {{K::kChars, u"never\r\n"}};
  auto quiet = ReaderOver(idle);
  quiet->EndInput();
  LineReader never(*quiet);
  EXPECT_EQ(never.ReadLine(), std::nullopt);
  EXPECT_EQ(idle.reads, 0);
  EXPECT_EQ(idle.cancels, 0);
}

// Whatever mode a program left the console in, lines are read in line mode with echo and Ctrl+C
// as a control event; the console gets its mode back when the reader ends.
TEST(ConsoleReader, ReadsInLineModeAndGivesTheModeBack) {
  struct Case {
    const char* name;
    std::optional<unsigned long> mode;
    std::vector<unsigned long> modes_set;
  };
  const Case cases[] = {
      {"raw: Enter would come as a bare CR, Ctrl+C as a character", 0x0000, {0x0007, 0x0000}},
      {"virtual terminal input, insert and quick edit", 0x02E7, {0x00E7, 0x02E7}},
      {"processed input only", 0x0001, {0x0007, 0x0001}},
      {"already as needed", 0x01F7, {}},
      {"no console mode to read", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleLog log;
    log.mode = c.mode;
    ReaderOver(log).reset();
    EXPECT_EQ(log.modes_set, c.modes_set);
  }
}

}  // namespace
}  // namespace client
