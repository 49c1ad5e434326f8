// talkery and talkery-server as programs: two clients chatting through one server on
// localhost:8080, a clean stop on SIGTERM, and the history found again after a restart. Each case
// runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "child_process.h"
#include "tests/support/network_namespace.h"

namespace {

namespace fs = std::filesystem;
using servertest::ChildProcess;

constexpr const char* kPrompt = "Enter message: ";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ChatE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = test_support::EnterOwnNetwork();
    ASSERT_EQ(failure, "") << "needs root for a network namespace";
    dir_ = fs::temp_directory_path() / ("talkery-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the server on localhost:8080 with the history in the test's directory; waits until it
  // listens.
  std::unique_ptr<ChildProcess> StartServer() {
    auto server = ChildProcess::Start(TALKERY_SERVER_BINARY,
                                      {"--history", (dir_ / "history").string()}, log_path());
    EXPECT_NE(server, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(log_path()).find("listening on", listening_seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the server did not start:\n" << ReadFile(log_path());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    listening_seen_ = ReadFile(log_path()).size();
    return server;
  }

  // Starts talkery and answers the name prompt; returns the output up to the first message prompt.
  std::unique_ptr<ChildProcess> StartClient(const std::string& name, std::string& shown) {
    auto client = ChildProcess::Start(TALKERY_BINARY, {});
    EXPECT_NE(client, nullptr);
    EXPECT_EQ(client->ReadUntil("Enter your name: "), "Enter your name: ");
    client->Write(name + "\n");
    shown = client->ReadUntil(kPrompt);
    return client;
  }

  // Posts a line and returns what the client printed up to its next prompt.
  static std::string Say(ChildProcess& client, const std::string& line) {
    client.Write(line + "\n");
    return client.ReadUntil(kPrompt);
  }

  std::string log_path() const { return (dir_ / "server.log").string(); }

  fs::path dir_;
  std::size_t listening_seen_ = 0;
};

TEST_F(ChatE2eTest, TwoClientsChatThroughOneServerAndTheHistorySurvivesARestart) {
  auto server = StartServer();
  std::string shown;
  auto ann = StartClient("ann", shown);
  EXPECT_NE(shown.find("Welcome, ann!"), std::string::npos) << shown;
  EXPECT_NE(shown.find("(No messages yet)"), std::string::npos) << shown;
  auto bob = StartClient("bob", shown);

  EXPECT_NE(Say(*ann, "hello from ann").find("[1] ann: hello from ann\n"), std::string::npos);
  shown = Say(*bob, "  hi ann  ");
  EXPECT_NE(shown.find("[1] ann: hello from ann\n[2] bob: hi ann\n"), std::string::npos) << shown;
  shown = Say(*ann, "how are you?");
  EXPECT_NE(shown.find("[1] ann: hello from ann\n[2] bob: hi ann\n[3] ann: how are you?\n"),
            std::string::npos)
      << shown;
  shown = Say(*bob, "fine");
  EXPECT_NE(shown.find("[3] ann: how are you?\n[4] bob: fine\n"), std::string::npos) << shown;

  ann->Write("exit\n");
  EXPECT_EQ(ann->Wait(), 0);
  bob->CloseInput();  // the end of input ends a run too
  EXPECT_EQ(bob->Wait(), 0);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  const std::string log = ReadFile(log_path());
  EXPECT_NE(log.find("received SIGTERM: stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("hello from ann"), std::string::npos) << "message contents in the log";

  server = StartServer();
  auto carol = StartClient("carol", shown);
  EXPECT_NE(shown.find("[1] ann: hello from ann\n[2] bob: hi ann\n[3] ann: how are you?\n"
                       "[4] bob: fine\n"),
            std::string::npos)
      << shown;
  carol->Write("exit\n");
  EXPECT_EQ(carol->Wait(), 0);
}

TEST_F(ChatE2eTest, ServerStopsWhileAClientIsConnected) {
  auto server = StartServer();
  std::string shown;
  auto ann = StartClient("ann", shown);
  server->Signal(SIGINT);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_NE(ReadFile(log_path()).find("connection closed: server is stopping"), std::string::npos);
  // The client finds the connection gone at its next post and ends its run.
  ann->Write("anyone there?\n");
  EXPECT_EQ(ann->Wait(), 0);
}

}  // namespace
