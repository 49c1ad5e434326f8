// Printing, the history listing, the console notifications and the interrupt watcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/console_output.h"
#include "client/console_signals.h"
#include "client/interrupt_watcher.h"
#include "client/print_history.h"

namespace client {
namespace {

using std::chrono_literals::operator""ms;

// A pipe whose read end collects what was printed to its write end.
class CapturedOutput {
 public:
  CapturedOutput() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    fcntl(read_fd_, F_SETFL, O_NONBLOCK);
  }
  ~CapturedOutput() {
    close(read_fd_);
    close(write_fd_);
  }
  ConsoleOutput out() const { return ConsoleOutput(write_fd_); }

  // Everything printed since the last call.
  std::string Take() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(read_fd_, buffer, sizeof buffer)) > 0)
      text.append(buffer, n);
    return text;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

TEST(ConsoleOutput, PrintsTheWholeTextAndIgnoresAFailedWrite) {
  CapturedOutput captured;
  const std::string big(20000, 'b');
  captured.out().Print("one\n");
  captured.out().Print(big);
  EXPECT_EQ(captured.Take(), "one\n" + big);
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

// Polls `queue` until it holds an element or two seconds have passed.
template <typename T>
std::optional<T> PollFor(base::BoundedQueue<T>& queue) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto value = queue.Poll()) return value;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(ConsoleSignals, TakesInterruptAndTerminateAndDropsWhatFindsTheQueueFull) {
  auto sigChan = std::make_shared<NotificationQueue>(1);
  ASSERT_TRUE(SubscribeInterrupts(sigChan).ok());

  // Neither signal ends the process any more; each reaches the queue with its number.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(PollFor(*sigChan), SIGINT);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(PollFor(*sigChan), SIGTERM);

  // A full queue drops further notifications instead of holding them back: once the one queued
  // element is taken, nothing else arrives.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(PollFor(*sigChan).has_value());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (sigChan->size() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(sigChan->size(), 1u);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sigChan->Poll(), SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sigChan->size(), 0u);

  // A later subscription receives the notifications instead.
  auto other = std::make_shared<NotificationQueue>(1);
  ASSERT_TRUE(SubscribeInterrupts(other).ok());
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(PollFor(*other), SIGINT);
  EXPECT_EQ(sigChan->size(), 0u);
}

TEST(InterruptWatcher, PrintsOnceAndAsksTheFlowToEnd) {
  CapturedOutput captured;
  auto sigChan = std::make_shared<NotificationQueue>(1);
  auto exitChan = std::make_shared<ExitQueue>(1);
  ASSERT_TRUE(StartInterruptWatcher(sigChan, exitChan, captured.out()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(captured.Take(), "");
  EXPECT_EQ(exitChan->Poll(), std::nullopt);

  sigChan->Put(SIGTERM);
  EXPECT_EQ(exitChan->Take(), true);  // the watcher prints before it puts
  EXPECT_EQ(captured.Take(), "\nShutting down...\n");

  // It handled one notification only: a second one stays in the queue, unprinted.
  sigChan->Put(SIGINT);
  EXPECT_EQ(captured.Take(), "");
  EXPECT_EQ(sigChan->size(), 1u);
}

}  // namespace
}  // namespace client
