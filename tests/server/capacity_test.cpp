// What many clients can and cannot make the server spend: a crowd of idle connections does not
// keep a newcomer out, slow readers of a large history do not each cost a copy of it, and a load
// with misbehaving clients stays within the memory the budgets allow. The memory figures are the
// talkery-server program's own, as the system counts them; the sanitizer builds, whose memory is
// the sanitizer's, skip those.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "child_process.h"
#include "load_client.h"
#include "server/history_file.h"
#include "server_test_support.h"

namespace {

namespace fs = std::filesystem;
using servertest::ChildProcess;
using servertest::RawClient;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using servertest::ReadFile;
using servertest::StatusKib;

class CapacityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("talkery-capacity-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
    if (HasFailure()) std::cerr << ReadFile(dir_ / "server.log");
    fs::remove_all(dir_);
  }

  // Starts talkery-server on 127.0.0.1 and a free port; returns the port.
  std::uint16_t StartProgram(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--host", "127.0.0.1", "--port", "0"});
    const fs::path log = dir_ / "server.log";
    server_ = ChildProcess::Start(TALKERY_SERVER_BINARY, arguments, log.string());
    EXPECT_NE(server_, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = ReadFile(log);
      const auto at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos)
        return static_cast<std::uint16_t>(std::stoi(text.substr(at + 23)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the server did not start";
    return 0;
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> server_;
};

// With the default limit of 4096 connections all taken by clients that send nothing, a newcomer
// is served at once: the connection idle longest makes room for it.
TEST_F(CapacityTest, ANewClientIsServedAtOnceWith4096IdleConnectionsOpen) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4200) GTEST_SKIP() << "needs 4200 descriptors, the system allows fewer";
  const std::uint16_t port = StartProgram({});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4096; ++i) {
    idle.push_back(RawClient::Connect(port));
    ASSERT_NE(idle.back(), nullptr) << i;
  }
  // Every one of them has been taken in.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::string log = ReadFile(dir_ / "server.log");
    std::size_t opened = 0;
    for (auto at = log.find("connection opened"); at != std::string::npos;
         at = log.find("connection opened", at + 1)) {
      ++opened;
    }
    if (opened == 4096) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << opened << " opened";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto asked = std::chrono::steady_clock::now();
  auto newcomer = RawClient::Connect(port);
  ASSERT_NE(newcomer, nullptr);
  chat::GetHistoryReply reply;
  remote::Response header;
  ASSERT_TRUE(
      newcomer->RoundTrip("ChatServer.GetHistory", 1, chat::GetHistoryArgs{}, reply, header).ok());
  EXPECT_EQ(header.Error, "");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_NE(ReadFile(dir_ / "server.log").find("closed to make room for a new connection"),
            std::string::npos);
}

// Started with fewer descriptors than the connection limit needs, the server says so and keeps
// to what it has: at the smaller limit, the connection idle longest makes room.
TEST_F(CapacityTest, AShortDescriptorLimitIsLoggedAndKeptTo) {
  const fs::path log = dir_ / "server.log";
  server_ = ChildProcess::Start("/bin/sh",
                                {"-c", std::string("ulimit -n 100 && exec ") +
                                           TALKERY_SERVER_BINARY + " --host 127.0.0.1 --port 0"},
                                log.string());
  ASSERT_NE(server_, nullptr);
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((text = ReadFile(log)).find("listening on 127.0.0.1:") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(text.find("the descriptor limit of 100 allows 68 connections, fewer than the 4096 "
                      "asked for"),
            std::string::npos)
      << text;
  const auto port =
      static_cast<std::uint16_t>(std::stoi(text.substr(text.find("listening on 127.0.0.1:") + 23)));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 80; ++i)
    idle.push_back(RawClient::Connect(port));
  auto newcomer = RawClient::Connect(port);
  ASSERT_NE(newcomer, nullptr);
  chat::GetHistoryReply reply;
  remote::Response header;
  EXPECT_TRUE(
      newcomer->RoundTrip("ChatServer.GetHistory", 1, chat::GetHistoryArgs{}, reply, header).ok());
  EXPECT_EQ(ReadFile(log).find("accepting a connection failed"), std::string::npos);
}

// 64 connections ask for a history of 200 messages of 65000 bytes (13 MB) and never read: the
// replies share one encoding of it, so the server grows by far less than one copy per connection.
TEST_F(CapacityTest, SlowReadersOfALargeHistoryShareOneCopy) {
  if (kSanitized) GTEST_SKIP() << "memory figures of a sanitizer build";
  const fs::path history = dir_ / "history";
  {
    servertest::LogCapture quiet;
    std::vector<chat::Message> loaded;
    auto file = server::HistoryFile::Open(history.string(), 200, 1 << 20, quiet.logger(), loaded);
    ASSERT_TRUE(file.ok());
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE((*file)->Append({"h", std::string(65000, 'x')}).ok());
  }
  const std::uint16_t port = StartProgram({"--history", history.string(), "--max-history", "200"});
  const long before = StatusKib(server_->pid(), "VmRSS");
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 64; ++i) {
    readers.push_back(RawClient::Connect(port));
    ASSERT_NE(readers.back(), nullptr);
    ASSERT_TRUE(readers.back()->Call("ChatServer.GetHistory", 1, chat::GetHistoryArgs{}));
  }
  // Until the server's memory has not changed for half a second.
  long after = StatusKib(server_->pid(), "VmRSS");
  for (int steady = 0, rounds = 0; steady < 10 && rounds < 200; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long now = StatusKib(server_->pid(), "VmRSS");
    steady = now == after ? steady + 1 : 0;
    after = now;
  }
  EXPECT_LT(after - before, 64 * 1024) << "KiB grown";
  // And another client is served meanwhile.
  auto other = RawClient::Connect(port);
  chat::GetHistoryReply reply;
  remote::Response header;
  ASSERT_TRUE(
      other->RoundTrip("ChatServer.GetHistory", 1, chat::GetHistoryArgs{}, reply, header).ok());
  EXPECT_EQ(reply.History.size(), 200u);
}

// 300 connections each call a method of a megabyte's name (the largest message allowed) and then
// stay idle: once answered, a connection gives back what it grew for the call, and keeps less
// than 16 KiB of its own.
TEST_F(CapacityTest, AnIdleConnectionKeepsNothingOfALargeCall) {
  if (kSanitized) GTEST_SKIP() << "memory figures of a sanitizer build";
  const std::uint16_t port = StartProgram({"--reply-budget", "8", "--input-budget", "8"});
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(RawClient::Connect(port));
    ASSERT_NE(clients.back(), nullptr);
  }
  // Each has been served once, so that what an ordinary connection keeps is counted before.
  for (auto& client : clients) {
    chat::GetHistoryReply reply;
    remote::Response header;
    ASSERT_TRUE(
        client->RoundTrip("ChatServer.GetHistory", 1, chat::GetHistoryArgs{}, reply, header).ok());
  }
  const long before = StatusKib(server_->pid(), "VmRSS");
  const std::string name = "Chat." + std::string(1'000'000, 'M');
  for (auto& client : clients) {
    chat::GetHistoryReply reply;
    remote::Response header;
    ASSERT_TRUE(client->RoundTrip(name, 2, chat::GetHistoryArgs{}, reply, header).ok());
    ASSERT_EQ(header.ServiceMethod, name);
  }
  const long after = StatusKib(server_->pid(), "VmRSS");
  std::cout << "server memory: " << before / 1024 << " MiB before the large calls, " << after / 1024
            << " MiB after; " << (after - before) * 1024 / kConnections
            << " bytes more per connection\n";
  EXPECT_LT(after - before, kConnections * 16) << "KiB grown";
}

// A load with misbehaving clients against the program with small budgets: every accepted post is
// kept in order, and the server's peak memory stays within the budgets plus a fixed allowance for
// the program, its connections and the history.
TEST_F(CapacityTest, ALoadWithMisbehavingClientsStaysWithinTheBudgets) {
  if (kSanitized) GTEST_SKIP() << "memory figures of a sanitizer build";
  const std::uint16_t port = StartProgram({"--reply-budget", "16", "--input-budget", "8"});
  servertest::LoadOptions options;
  options.port = port;
  options.clients = 200;
  options.posts = 20;
  options.misbehaving = 20;
  const servertest::LoadResult result = servertest::RunLoad(options);
  for (const std::string& failure : result.failures)
    ADD_FAILURE() << failure;
  const long peak_kib = StatusKib(server_->pid(), "VmHWM");
  // 16 + 8 MiB of budgets and 40 MiB for the rest.
  EXPECT_LT(peak_kib, (16 + 8 + 40) * 1024);
  std::cout << "peak memory of the server: " << peak_kib / 1024 << " MiB\n";
}

}  // namespace
