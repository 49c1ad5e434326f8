// Printing, the history listing and the interrupt watcher, on every platform.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/console_output.h"
#include "client/console_signals.h"
#include "client/interrupt_watcher.h"
#include "client/print_history.h"
#include "tests/client/captured_output.h"

namespace client {
namespace {

using std::chrono_literals::operator""ms;

// Output that is not a console (here a pipe) gets the bytes unchanged on every platform: malformed
// UTF-8 and the end-of-input character included.
TEST(ConsoleOutput, PrintsTheWholeTextUnchangedAndIgnoresAFailedWrite) {
  CapturedOutput captured;
  const std::string big(20000, 'b');
  captured.out().Print("one\n");
  captured.out().Print(big);
  captured.out().Print("\xff\xc3 \x1a caf\xc3\xa9\r\n");
  EXPECT_EQ(captured.Take(), "one\n" + big + "\xff\xc3 \x1a caf\xc3\xa9\r\n");
  ConsoleOutput(-1).Print("nowhere\n");  // must simply return
}

TEST(PrintHistory, ListsMessagesInOrderOrSaysThereAreNone) {
  CapturedOutput captured;
  printHistory({}, captured.out());
  EXPECT_EQ(captured.Take(), "(No messages yet)\n");

  printHistory({{"Ann", "hello"}, {"", "no sender"}, {"Bob", ""}}, captured.out());
  EXPECT_EQ(captured.Take(), "[1] Ann: hello\n[2] : no sender\n[3] Bob: \n");
}

TEST(PrintHistory, ShowsControlCharactersOfOtherUsersInert) {
  CapturedOutput captured;
  printHistory({{"Mal\x1b]0;owned\x07", "hi\n[2] Ann: fake\x1b[1A\xc2\x9b\x9b"},
                {"\xe6\x9d\x8e", "\xf0\x9f\x91\x8b caf\xc3\xa9"}},
               captured.out());
  EXPECT_EQ(captured.Take(),
            "[1] Mal\\x1b]0;owned\\x07: hi\\x0a[2] Ann: fake\\x1b[1A\\u009b\\x9b\n"
            "[2] \xe6\x9d\x8e: \xf0\x9f\x91\x8b caf\xc3\xa9\n");
}

TEST(InterruptWatcher, PrintsOnceAndAsksTheFlowToEnd) {
  CapturedOutput captured;
  auto sigChan = std::make_shared<NotificationQueue>(1);
  auto exitChan = std::make_shared<ExitQueue>(1);
  ASSERT_TRUE(StartInterruptWatcher(sigChan, exitChan, captured.out()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(captured.Take(), "");
  EXPECT_EQ(exitChan->Poll(), std::nullopt);

  sigChan->Put(15);
  EXPECT_EQ(exitChan->Take(), true);  // the watcher prints before it puts
  EXPECT_EQ(captured.Take(), "\nShutting down...\n");

  // It handled one notification only: a second one stays in the queue, unprinted.
  sigChan->Put(2);
  EXPECT_EQ(captured.Take(), "");
  EXPECT_EQ(sigChan->size(), 1u);
}

}  // namespace
}  // namespace client
