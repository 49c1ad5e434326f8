// The Windows console's platform pieces where no console is attached: redirected standard input
// and the control-handler subscription. (What only a console drives is in console_text_test.)
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/console_signals.h"
#include "client/line_reader.h"

namespace client {
namespace {

// Redirected input passes its bytes unchanged: 0x1A is an ordinary byte, malformed UTF-8 stays,
// and the pipe's writer going away is the end of the input.
TEST(FdInputSource, RedirectedInputIsReadAsBytes) {
  int fds[2];
  ASSERT_EQ(_pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT), 0);
  const std::string typed = "Ann\r\nbye\x1a still here\r\n\xff\xc3z";
  ASSERT_EQ(_write(fds[1], typed.data(), static_cast<unsigned>(typed.size())),
            static_cast<int>(typed.size()));
  _close(fds[1]);
  FdInputSource source(fds[0]);
  LineReader reader(source);
  std::vector<std::string> lines;
  while (auto line = reader.ReadLine())
    lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"Ann", "bye\x1a still here", "\xff\xc3z"}));
  EXPECT_TRUE(reader.error().ok()) << reader.error().text();
  _close(fds[0]);
}

TEST(FdInputSource, AFailedReadStopsTheReaderWithTheSystemsMessage) {
  // A handle that cannot be read: the write end of a pipe.
  int fds[2];
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY | _O_NOINHERIT), 0);
  FdInputSource source(fds[1]);
  LineReader reader(source);
  EXPECT_EQ(reader.ReadLine(), std::nullopt);
  const std::string& text = reader.error().text();
  EXPECT_EQ(text.rfind("input: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("input: ").size());
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  _close(fds[0]);
  _close(fds[1]);
}

TEST(ConsoleSignals, SubscribingTakesTheControlEvents) {
  auto sigChan = std::make_shared<NotificationQueue>(1);
  EXPECT_TRUE(SubscribeInterrupts(sigChan).ok());
  auto other = std::make_shared<NotificationQueue>(1);
  EXPECT_TRUE(SubscribeInterrupts(other).ok());
}

}  // namespace
}  // namespace client
