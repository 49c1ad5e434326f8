// The POSIX console: signals as notifications, and standard input read through signals.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/console_signals.h"
#include "client/line_reader.h"

namespace client {
namespace {

using std::chrono_literals::operator""ms;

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

TEST(FdInputSource, ReportsAFailedRead) {
  FdInputSource source(-1);
  LineReader reader(source);
  EXPECT_EQ(reader.ReadLine(), std::nullopt);
  EXPECT_EQ(reader.error().text(), "input: Bad file descriptor");
}

void IgnoreSignal(int) {}

// A signal whose handler does not ask for restarted system calls interrupts the blocked read;
// the reader reads again and the line that follows still arrives.
TEST(FdInputSource, RetriesAReadInterruptedByASignal) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: read fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdInputSource source(fds[0]);
  LineReader reader(source);
  std::optional<std::string> line;
  std::thread reading([&] { line = reader.ReadLine(); });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(reading.native_handle(), SIGUSR1);
  }
  ASSERT_EQ(write(fds[1], "typed\n", 6), 6);
  reading.join();
  EXPECT_EQ(line, "typed");
  EXPECT_TRUE(reader.error().ok());
  close(fds[0]);
  close(fds[1]);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace client
