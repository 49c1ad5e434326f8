// The history in its file: posts are stored on the file store's writer thread, never on the
// caller's; a post is acknowledged, and seen by readers, only once its append has returned; posts
// are applied in the order they were made; a post not stored is never acknowledged; closing
// finishes the post in hand and fails the rest, each told once. Then the same through a server:
// readers on the poster's event loop are answered while the post is being stored, and a stopping
// server still answers it.
#include "server/file_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdint>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/methods.h"
#include "server/chat_history.h"
#include "server/history_file.h"
#include "server_test_support.h"

namespace {

namespace fs = std::filesystem;
using servertest::LogCapture;
using servertest::PostAndWait;
using servertest::Texts;

// Holds the work of every history file (each append and compaction) while it is closed, as a slow
// disk would.
class Gate {
 public:
  Gate() {
    server::HistoryFile::SetWorkHookForTest([this] { Pass(); });
  }
  ~Gate() {
    Open();
    server::HistoryFile::SetWorkHookForTest({});
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  // Waits up to 10 s until `n` operations in all have come to the gate.
  bool WaitForArrivals(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
  }

 private:
  void Pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !closed_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int arrived_ = 0;
};

// The outcomes of posts, in the order they were told.
class Outcomes {
 public:
  server::ChatHistory::PostDone For(std::string name) {
    return [this, name](base::Result<std::optional<server::ReplyHold>> posted) {
      std::lock_guard lock(mutex_);
      told_.push_back(name + (!posted.ok()          ? ": " + posted.error().text()
                              : posted->has_value() ? ": stored"
                                                    : ": no room"));
      changed_.notify_all();
    };
  }
  // Waits up to 10 s for `n` outcomes; returns those there are.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return told_.size() >= n; });
    return told_;
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> told_;
};

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("talkery-file-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "history";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<server::ChatHistory> MakeHistory(std::size_t limit = 10) {
    std::vector<chat::Message> messages;
    auto file = server::HistoryFile::Open(path_, limit, 1 << 20, log_.logger(), messages);
    EXPECT_TRUE(file.ok()) << file.error().text();
    if (!file.ok()) return nullptr;
    auto history = std::make_unique<server::ChatHistory>(limit, std::move(messages), log_.logger());
    history->Attach(server::OpenFileStore(std::move(file).value(), *history, log_.logger()));
    return history;
  }

  std::vector<std::string> Stored() {
    std::vector<chat::Message> messages;
    auto file = server::HistoryFile::Open(path_, 1000, 1 << 20, log_.logger(), messages);
    EXPECT_TRUE(file.ok());
    return Texts(messages);
  }

  fs::path dir_;
  fs::path path_;
  LogCapture log_;
  server::ByteBudget budget_{1 << 20};
};

TEST_F(FileStoreTest, APostIsToldAndSeenOnlyOnceStoredAndPostsKeepTheirOrder) {
  Gate gate;  // outlives the history, whose writer uses it
  auto history = MakeHistory();
  ASSERT_NE(history, nullptr);
  Outcomes outcomes;
  gate.Close();
  // Post returns at once while the file's work is held.
  history->Post({"a", "first"}, budget_, outcomes.For("a"));
  history->Post({"b", "second"}, budget_, outcomes.For("b"));
  history->Post({"c", "third"}, budget_, outcomes.For("c"));
  ASSERT_TRUE(gate.WaitForArrivals(1));
  EXPECT_TRUE(outcomes.Now().empty());
  EXPECT_TRUE(history->Current()->messages().empty());
  gate.Open();
  EXPECT_EQ(outcomes.WaitFor(3), (std::vector<std::string>{"a: stored", "b: stored", "c: stored"}));
  EXPECT_EQ(Texts(history->Current()->Copy()),
            (std::vector<std::string>{"a:first", "b:second", "c:third"}));
  history.reset();
  EXPECT_EQ(Stored(), (std::vector<std::string>{"a:first", "b:second", "c:third"}));
}

// Neither a post the budget has no room for nor one the file refuses counts: it is not seen, not
// stored, and its caller is told so.
TEST_F(FileStoreTest, APostThatIsNotStoredIsNeitherSeenNorAcknowledged) {
  auto history = MakeHistory();
  ASSERT_NE(history, nullptr);
  ASSERT_TRUE(PostAndWait(*history, {"s", "before"}, budget_).ok());
  {
    server::ByteBudget full(100);
    ASSERT_TRUE(full.TryCharge(100));
    auto posted = PostAndWait(*history, {"s", "no room"}, full);
    ASSERT_TRUE(posted.ok());
    EXPECT_FALSE(posted->has_value());
  }
  {
    servertest::FileSizeLimit limit;
    ASSERT_EQ(limit.set(fs::file_size(path_) + 40), 0);
    auto posted = PostAndWait(*history, {"s", std::string(200, 'x')}, budget_);
    limit.Lift();
    EXPECT_FALSE(posted.ok());
  }
  EXPECT_EQ(Texts(history->Current()->Copy()), (std::vector<std::string>{"s:before"}));
  ASSERT_TRUE(PostAndWait(*history, {"s", "after"}, budget_).ok());
  history.reset();
  EXPECT_EQ(Stored(), (std::vector<std::string>{"s:before", "s:after"}));
}

TEST_F(FileStoreTest, CloseFinishesThePostInHandAndFailsTheRestEachToldOnce) {
  Gate gate;
  auto history = MakeHistory();
  ASSERT_NE(history, nullptr);
  Outcomes outcomes;
  // Every probe waiting behind the closed gate holds its reply's charge, and the loop below makes
  // as many as it can until the close lands: a budget with room for all of them, so that no probe
  // is told "no room" before the history is closed.
  server::ByteBudget budget{std::size_t{1} << 40};
  gate.Close();
  history->Post({"a", "in hand"}, budget, outcomes.For("a"));
  ASSERT_TRUE(gate.WaitForArrivals(1));
  history->Post({"b", "waiting"}, budget, outcomes.For("b"));
  std::thread closer([&] { history->Close(); });
  // Once closed, a post is refused at once, before Post returns; those made before that wait.
  std::size_t probes = 0;
  for (;;) {
    const std::size_t told = outcomes.Now().size();
    history->Post({"p", "probe"}, budget, outcomes.For("probe"));
    ++probes;
    if (outcomes.Now().size() > told) break;
    std::this_thread::yield();
  }
  gate.Open();
  closer.join();
  const std::vector<std::string> told = outcomes.WaitFor(2 + probes);
  std::vector<std::string> expected = {"a: stored", "b: the history is closed"};
  for (std::size_t i = 0; i < probes; ++i)
    expected.push_back("probe: the history is closed");
  std::vector<std::string> sorted = told;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  EXPECT_EQ(told.size(), 2 + probes);  // each told once, nothing more
  history.reset();
  EXPECT_EQ(Stored(), (std::vector<std::string>{"a:in hand"}));
}

// Through a server with one event loop: while a post is being stored, a reader on the same loop is
// answered (with the history before the post), and the poster is answered once it is stored.
class FileStoreServerTest : public FileStoreTest {
 protected:
  std::unique_ptr<servertest::RunningServer> StartServer() {
    server::ServerConfig config;
    config.history_path = path_.string();
    config.limits.worker_threads = 1;
    return servertest::RunningServer::Start(config, log_);
  }

  // Whether a reply arrives on `client` within `ms`.
  static bool Readable(servertest::RawClient& client, int ms) {
    pollfd p{client.fd(), POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  static void ExpectPosted(servertest::RawClient& poster, const std::string& last) {
    remote::Response header;
    ASSERT_TRUE(poster.ReadHeader(header).ok());
    ASSERT_EQ(header.Error, "");
    chat::SendMessageReply reply;
    ASSERT_TRUE(poster.ReadBody(reply).ok());
    EXPECT_TRUE(reply.Success);
    ASSERT_FALSE(reply.History.empty());
    EXPECT_EQ(Texts(reply.History).back(), last);
  }
};

TEST_F(FileStoreServerTest, ReadersOnThePostersLoopAreAnsweredWhileThePostIsStored) {
  Gate gate;
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto poster = servertest::RawClient::Connect(server->port());
  auto reader = servertest::RawClient::Connect(server->port());
  ASSERT_TRUE(poster && reader);
  gate.Close();
  ASSERT_TRUE(poster->Call(chat::kSendMessage.name, 1, chat::SendMessageArgs{"ann", "hello"}));
  ASSERT_TRUE(gate.WaitForArrivals(1));
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    chat::GetHistoryReply history;
    remote::Response header;
    ASSERT_TRUE(
        reader->RoundTrip(chat::kGetHistory.name, seq, chat::GetHistoryArgs{}, history, header)
            .ok());
    EXPECT_TRUE(history.History.empty());  // the post is not seen before it is stored
  }
  EXPECT_FALSE(Readable(*poster, 100));  // nor acknowledged
  gate.Open();
  ExpectPosted(*poster, "ann:hello");
  server->Stop();
}

TEST_F(FileStoreServerTest, AStoppingServerStillAnswersThePostBeingStored) {
  Gate gate;
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto poster = servertest::RawClient::Connect(server->port());
  ASSERT_TRUE(poster);
  gate.Close();
  ASSERT_TRUE(poster->Call(chat::kSendMessage.name, 1, chat::SendMessageArgs{"ann", "late"}));
  ASSERT_TRUE(gate.WaitForArrivals(1));
  std::thread stopper([&] { server->Stop(); });
  EXPECT_NE(log_.WaitFor({"stopping:"}), "");
  gate.Open();
  ExpectPosted(*poster, "ann:late");
  EXPECT_TRUE(poster->ClosedByPeer());
  stopper.join();
  EXPECT_EQ(Stored(), (std::vector<std::string>{"ann:late"}));
}

// A post the file refuses is answered with an error (the message could not be stored), not
// refused as one a shared store could not take for now, and the connection goes on.
TEST_F(FileStoreServerTest, APostTheFileRefusesIsAnsweredWithAnError) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto poster = servertest::RawClient::Connect(server->port());
  ASSERT_TRUE(poster);
  ASSERT_TRUE(poster->Call(chat::kSendMessage.name, 1, chat::SendMessageArgs{"ann", "before"}));
  ExpectPosted(*poster, "ann:before");
  {
    servertest::FileSizeLimit limit;
    ASSERT_EQ(limit.set(fs::file_size(path_) + 40), 0);
    chat::SendMessageReply reply;
    remote::Response header;
    const base::Error e =
        poster->RoundTrip(chat::kSendMessage.name, 2,
                          chat::SendMessageArgs{"ann", std::string(200, 'x')}, reply, header);
    limit.Lift();
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(header.Seq, 2u);
    EXPECT_EQ(header.Error, "the message could not be stored");
  }
  ASSERT_TRUE(poster->Call(chat::kSendMessage.name, 3, chat::SendMessageArgs{"ann", "after"}));
  ExpectPosted(*poster, "ann:after");
  server->Stop();
  EXPECT_EQ(Stored(), (std::vector<std::string>{"ann:before", "ann:after"}));
}

}  // namespace
