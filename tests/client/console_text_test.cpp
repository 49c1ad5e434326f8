// The console's text conversions, its end-of-input character and the control-event table: pure
// code that only a real Windows console drives, so it is tested here on every platform.
#include "client/console_text.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "client/line_reader.h"

namespace client {
namespace {

TEST(Utf8ToUtf16, ConvertsEveryCharacterAndReplacesMalformedBytes) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"Ann: hi\r\n", u"Ann: hi\r\n"},
      {"caf\xc3\xa9 \xe6\x9d\x8e \xe3\x80\x80", u"caf\u00e9 \u674e \u3000"},
      {"\xf0\x9f\x91\x8b!", u"\U0001F44B!"},  // a surrogate pair
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", u"\uFFFF\U0010FFFF"},
      // Malformed: stray continuation, truncated sequences, overlong form, an encoded surrogate,
      // beyond U+10FFFF. Each byte that belongs to no character becomes one U+FFFD.
      {"a\x80z", u"a\uFFFDz"},
      {"\xc3", u"\uFFFD"},
      {"\xe6\x9d", u"\uFFFD\uFFFD"},
      {"\xc0\xaf", u"\uFFFD\uFFFD"},
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xff\x1b[2K", u"\uFFFD\x1b[2K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
}

TEST(ConsoleInputDecoder, JoinsASurrogatePairSplitAcrossReads) {
  ConsoleInputDecoder decoder;
  EXPECT_EQ(decoder.Feed(u"hi \xD83D"), "hi ");
  EXPECT_EQ(decoder.Feed(u"\xDC4B caf\u00e9\r\n"), "\xf0\x9f\x91\x8b caf\xc3\xa9\r\n");
  // A high surrogate alone at the end of one read, then the pair's low half alone in the next.
  EXPECT_EQ(decoder.Feed(u"\xD83D"), "");
  EXPECT_EQ(decoder.Feed(u"\xDC4B"), "\xf0\x9f\x91\x8b");
  EXPECT_FALSE(decoder.ended());
  EXPECT_EQ(decoder.Finish(), "");
}

TEST(ConsoleInputDecoder, UnpairedSurrogatesBecomeTheReplacementCharacter) {
  struct Case {
    std::vector<std::u16string> reads;
    std::string utf8;
  };
  const Case cases[] = {
      {{u"a\xDC4Bz"}, "a\xef\xbf\xbdz"},     // a low surrogate alone
      {{u"a\xD83Dz"}, "a\xef\xbf\xbdz"},     // a high one followed by no low one
      {{u"\xD83D", u"z"}, "\xef\xbf\xbdz"},  // the same across reads
      {{u"\xD83D\xD83D\xDC4B"}, "\xef\xbf\xbd\xf0\x9f\x91\x8b"},
      {{u"end\xD83D"}, "end\xef\xbf\xbd"},  // input ends after a high surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    ConsoleInputDecoder decoder;
    std::string out;
    for (const std::u16string& read : c.reads)
      out += decoder.Feed(read);
    out += decoder.Finish();
    EXPECT_EQ(out, c.utf8);
  }
}

TEST(ConsoleInputDecoder, CtrlZEndsTheInputWhereItStands) {
  ConsoleInputDecoder decoder;
  EXPECT_EQ(decoder.Feed(u"first\r\n"), "first\r\n");
  EXPECT_EQ(decoder.Feed(u"last\x1A ignored\r\n"), "last");
  EXPECT_TRUE(decoder.ended());
  EXPECT_EQ(decoder.Feed(u"more\r\n"), "");
  EXPECT_EQ(decoder.Finish(), "");

  ConsoleInputDecoder split;  // a high surrogate cut off by the end-of-input character
  EXPECT_EQ(split.Feed(u"x\xD83D\x1A"), "x\xef\xbf\xbd");
  EXPECT_TRUE(split.ended());
}

// Serves scripted reads of UTF-16 units, then end of input; an Error step fails that read.
class ScriptedConsole : public Utf16InputSource {
 public:
  using Step = std::variant<std::u16string, base::Error>;
  explicit ScriptedConsole(std::deque<Step> steps) : steps_(std::move(steps)) {}
  int reads() const { return reads_; }

 protected:
  base::Result<std::size_t> ReadUnits(std::span<char16_t> units) override {
    ++reads_;
    EXPECT_FALSE(units.empty());
    if (steps_.empty()) return std::size_t{0};
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (auto* error = std::get_if<base::Error>(&step)) return *error;
    const auto& chunk = std::get<std::u16string>(step);
    EXPECT_LE(chunk.size(), units.size());
    chunk.copy(units.data(), chunk.size());
    return chunk.size();
  }

 private:
  std::deque<Step> steps_;
  int reads_ = 0;
};

std::vector<std::string> AllLines(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.ReadLine())
    lines.push_back(*line);
  return lines;
}

TEST(Utf16InputSource, FeedsTheLineReaderInUtf8) {
  ScriptedConsole console({u"Ann\r\n", u"\u674e \xD83D", u"\xDC4B\r\n", u"no line feed"});
  LineReader reader(console);
  EXPECT_EQ(AllLines(reader),
            (std::vector<std::string>{"Ann", "\xe6\x9d\x8e \xf0\x9f\x91\x8b", "no line feed"}));
  EXPECT_TRUE(reader.error().ok());
}

TEST(Utf16InputSource, ServesAConversionLargerThanTheReadersRoom) {
  // 3000 characters of three UTF-8 bytes each: more than one read of the line reader takes.
  const std::u16string wide(3000, u'\u674e');
  ScriptedConsole console({wide + u"\r\n"});
  LineReader reader(console);
  std::string expected;
  for (int i = 0; i < 3000; ++i)
    expected += "\xe6\x9d\x8e";
  EXPECT_EQ(reader.ReadLine(), expected);
  EXPECT_EQ(reader.ReadLine(), std::nullopt);
}

TEST(Utf16InputSource, CtrlZDeliversTheBytesBeforeItAsALastLine) {
  struct Case {
    std::deque<ScriptedConsole::Step> reads;
    std::vector<std::string> lines;
    int reads_made;  // nothing after the end-of-input character is read from the console
  };
  const Case cases[] = {
      {{u"Ann\r\n", u"bye\x1A\r\n", u"never\r\n"}, {"Ann", "bye"}, 2},
      {{u"Ann\r\n", u"\x1A\r\n", u"never\r\n"}, {"Ann"}, 2},  // at a line's start: no line
      {{u"\x1A", u"never\r\n"}, {}, 1},
      {{u"one\r\ntwo\x1Athree\r\n", u"never\r\n"}, {"one", "two"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lines));
    ScriptedConsole console(c.reads);
    LineReader reader(console);
    EXPECT_EQ(AllLines(reader), c.lines);
    EXPECT_TRUE(reader.error().ok());
    EXPECT_EQ(console.reads(), c.reads_made);
  }
}

TEST(Utf16InputSource, AReadOfNothingEndsTheInputAndAFailedReadStopsTheReader) {
  ScriptedConsole ended({u"Ann\r\n", u"", u"never\r\n"});
  LineReader reader(ended);
  EXPECT_EQ(AllLines(reader), std::vector<std::string>{"Ann"});
  EXPECT_TRUE(reader.error().ok());

  ScriptedConsole failing({u"Ann\r\npart", base::Error::Failure("input: the handle is invalid")});
  LineReader failed(failing);
  EXPECT_EQ(failed.ReadLine(), "Ann");
  EXPECT_EQ(failed.ReadLine(), std::nullopt);
  EXPECT_EQ(failed.error().text(), "input: the handle is invalid");
}

TEST(NotificationForConsoleEvent, MapsTheControlEventsAsTheFlowExpects) {
  struct Case {
    unsigned long event;
    int notification;
  };
  const Case cases[] = {
      {0, 2},  {1, 2},            // CTRL_C_EVENT, CTRL_BREAK_EVENT: interrupt
      {2, 15}, {5, 15}, {6, 15},  // CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT
      {3, 0},  {4, 0},  {7, 0},  {0xFFFFFFFF, 0},  // anything else: left to the system
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(NotificationForConsoleEvent(c.event), c.notification);
  }
}

// A parent that set DISABLE_NEWLINE_AUTO_RETURN (with virtual terminal processing, a line feed then
// only moves down) or turned off processed output: prints still start each line at its start.
TEST(ConsoleOutputMode, ProcessesOutputAndReturnsTheCursorAtEachLineFeed) {
  struct Case {
    unsigned long mode;
    unsigned long wanted;
  };
  const Case cases[] = {
      {0x0003, 0x0003},  // the console's default: as it is
      {0x000F, 0x0007},  // DISABLE_NEWLINE_AUTO_RETURN dropped, virtual terminal processing kept
      {0x0008, 0x0003}, {0x0000, 0x0003}, {0x0013, 0x0013},  // other settings kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(ConsoleOutputMode(c.mode), c.wanted);
  }
}

// The values the C runtime gives for a standard stream: -2 is its value for a stream with no
// handle, and also the current thread's pseudo-handle, so an INVALID_HANDLE_VALUE test lets it by.
TEST(IsStandardHandle, RefusesTheValuesThatStandForNoHandle) {
  EXPECT_FALSE(IsStandardHandle(-1));
  EXPECT_FALSE(IsStandardHandle(-2));
  EXPECT_FALSE(IsStandardHandle(0));
  EXPECT_TRUE(IsStandardHandle(0x54));
  EXPECT_TRUE(IsStandardHandle(3));
}

}  // namespace
}  // namespace client
