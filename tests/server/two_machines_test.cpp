// Two machines on one shared history: a talkery-server in each of two network namespaces, both
// listening on localhost:8080 and both on the same Redis (its Unix socket crosses namespaces), and
// a talkery client in each. Posts from both appear in both histories, in the same order.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "child_process.h"
#include "redis_fixture.h"
#include "tests/support/network_namespace.h"

namespace {

namespace fs = std::filesystem;
using servertest::ChildProcess;

constexpr const char* kPrompt = "Enter message: ";

struct Machine {
  std::unique_ptr<ChildProcess> server;
  std::string log;
};

// Starts, on a thread moved into a network namespace of its own, what `start` starts there.
void OnOwnNetwork(const std::function<void()>& start) {
  std::thread([&] {
    const std::string failure = test_support::EnterOwnNetwork();
    ASSERT_EQ(failure, "") << "needs root for a network namespace";
    start();
  }).join();
}

Machine StartMachine(const servertest::RedisServer& redis, const fs::path& log) {
  Machine machine;
  machine.log = log.string();
  OnOwnNetwork([&] {
    machine.server =
        ChildProcess::Start(TALKERY_SERVER_BINARY, {"--store", redis.address()}, machine.log);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (servertest::ReadFile(machine.log).find("listening on") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return machine;
}

// talkery in the namespace of `machine`'s server, past its name prompt.
std::unique_ptr<ChildProcess> StartClient(const Machine& machine, const std::string& name,
                                          std::string& shown) {
  std::unique_ptr<ChildProcess> client;
  // The client joins the server's namespace through the server's process.
  client = ChildProcess::Start(
      "/usr/bin/nsenter",
      {"--net=/proc/" + std::to_string(machine.server->pid()) + "/ns/net", TALKERY_BINARY});
  EXPECT_NE(client, nullptr);
  EXPECT_EQ(client->ReadUntil("Enter your name: "), "Enter your name: ");
  client->Write(name + "\n");
  shown = client->ReadUntil(kPrompt);
  return client;
}

std::string Say(ChildProcess& client, const std::string& line) {
  client.Write(line + "\n");
  return client.ReadUntil(kPrompt);
}

TEST(TwoMachinesTest, PostsFromBothMachinesAppearInBothHistoriesInOneOrder) {
  auto redis = servertest::RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  const fs::path dir = fs::temp_directory_path() / ("talkery-two-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Machine one = StartMachine(*redis, dir / "one.log");
  Machine two = StartMachine(*redis, dir / "two.log");
  ASSERT_NE(one.server, nullptr);
  ASSERT_NE(two.server, nullptr);
  std::string shown;
  auto ann = StartClient(one, "ann", shown);
  EXPECT_NE(shown.find("(No messages yet)"), std::string::npos) << shown;
  auto bob = StartClient(two, "bob", shown);

  EXPECT_NE(Say(*ann, "hello from machine one").find("[1] ann: hello from machine one\n"),
            std::string::npos);
  shown = Say(*bob, "hi from machine two");
  EXPECT_NE(shown.find("[1] ann: hello from machine one\n[2] bob: hi from machine two\n"),
            std::string::npos)
      << shown;
  shown = Say(*ann, "how is it over there?");
  EXPECT_NE(shown.find("[2] bob: hi from machine two\n[3] ann: how is it over there?\n"),
            std::string::npos)
      << shown;
  ann->Write("exit\n");
  bob->Write("exit\n");
  EXPECT_EQ(ann->Wait(), 0);
  EXPECT_EQ(bob->Wait(), 0);

  // A newcomer on each machine sees the same history.
  const std::string all =
      "[1] ann: hello from machine one\n[2] bob: hi from machine two\n"
      "[3] ann: how is it over there?\n";
  for (const Machine* machine : {&one, &two}) {
    auto carol = StartClient(*machine, "carol", shown);
    EXPECT_NE(shown.find(all), std::string::npos) << shown;
    carol->Write("exit\n");
    EXPECT_EQ(carol->Wait(), 0);
  }
  for (Machine* machine : {&one, &two}) {
    machine->server->Signal(SIGTERM);
    EXPECT_EQ(machine->server->Wait(), 0) << servertest::ReadFile(machine->log);
    EXPECT_EQ(servertest::ReadFile(machine->log).find("hello from"), std::string::npos)
        << "message contents in the log";
  }
  fs::remove_all(dir);
}

}  // namespace
