// The chat of one run over a call client whose peer the test plays, reading from a console the
// test plays too: how a closed console ends the run.
#include "client/chat_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "client/console_reader.h"
#include "client/line_reader.h"
#include "remote/call_client.h"
#include "tests/client/captured_output.h"
#include "tests/remote/fake_call_codec.h"

namespace client {
namespace {

using remote::testing::FakeCallCodec;
using remote::testing::FakePeer;
using remote::testing::Incoming;

constexpr unsigned long kOperationAborted = 995;  // ERROR_OPERATION_ABORTED

// A console on which the name has been typed, and which then waits for a line until its read is
// cancelled (CancelSynchronousIo: a success with the count untouched and ERROR_OPERATION_ABORTED).
class WaitingConsole final : public ConsoleCalls {
 public:
  bool Read(std::span<char16_t> units, unsigned long* read, unsigned long* error) override {
    std::unique_lock lock(mutex_);
    *error = 0;
    if (reads_++ == 0) {
      const std::u16string name = u"Ann\r\n";
      std::copy(name.begin(), name.end(), units.begin());
      *read = static_cast<unsigned long>(name.size());
      return true;
    }
    waiting_ = true;
    changed_.notify_all();
    const int cancels = cancels_;
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return cancels_ > cancels;
    })) << "the read at the prompt was never cancelled";
    waiting_ = false;
    *error = kOperationAborted;
    return true;
  }
  void CancelRead() override {
    std::lock_guard lock(mutex_);
    ++cancels_;
    changed_.notify_all();
  }
  bool GetMode(unsigned long* mode) override {
    *mode = 0x1F7;
    return true;
  }
  bool SetMode(unsigned long) override { return true; }
  std::string Message(unsigned long error) override { return std::to_string(error); }

  void WaitUntilWaitingForALine() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reads_ = 0;
  int cancels_ = 0;
  bool waiting_ = false;
};

// The console closes while the flow waits at the message prompt: the platform's terminate
// handling ends the console input (as EndConsoleInput does), the flow takes the end-of-input
// path, printing nothing more, and closes the call client once.
TEST(RunChat, AConsoleClosedAtThePromptEndsTheRunWithOneClose) {
  auto peer = std::make_shared<FakePeer>();
  // Each call is answered once written: the history is empty.
  peer->OnWrite([&peer](const remote::testing::Written& call) {
    peer->Send({Incoming::Header(call.header.Seq), Incoming::Body()});
  });
  const auto callClient = remote::CallClient::StartWithCodec(std::make_unique<FakeCallCodec>(peer));
  auto calls = std::make_unique<WaitingConsole>();
  WaitingConsole& console = *calls;
  ConsoleReader input(std::move(calls));
  LineReader reader(input);
  CapturedOutput captured;

  auto run = std::async(std::launch::async, [&] { RunChat(*callClient, reader, captured.out()); });
  console.WaitUntilWaitingForALine();
  input.EndInput();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  run.get();

  EXPECT_EQ(peer->close_count(), 1);
  const std::string separator = "----------------------------------------\n";
  EXPECT_EQ(captured.Take(),
            "Enter your name: \nWelcome, Ann!\nConnected to talkery server!\n"
            "Type messages and press Enter. Type 'exit' to quit.\n" +
                separator + "\nChat History:\n" + separator +
                "(No messages yet)\n\nEnter message: ");
  ASSERT_EQ(peer->written().size(), 1u);
  EXPECT_EQ(peer->written()[0].header.ServiceMethod, "ChatServer.GetHistory");
}

}  // namespace
}  // namespace client
