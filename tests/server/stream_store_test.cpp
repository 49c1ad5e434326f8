// The history shared in a Redis stream by several servers, against a real redis-server started by
// each test (tests/server/redis_fixture.h); the servers run inside the test process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chat/methods.h"
#include "load_client.h"
#include "redis_fixture.h"
#include "server_test_support.h"

namespace {

using namespace std::chrono_literals;
using servertest::DumpLogOnFailure;
using servertest::LogCapture;
using servertest::RawClient;
using servertest::RedisServer;
using servertest::RunningServer;
using servertest::Texts;

server::ServerConfig StoreConfig(const RedisServer& redis) {
  server::ServerConfig config;
  config.store = *server::ParseStoreAddress(redis.address());
  config.limits.max_history = 100000;
  return config;
}

struct PostOutcome {
  std::string error;  // a header error or a failed round trip
  chat::SendMessageReply reply;
};

PostOutcome Post(RawClient& client, std::uint64_t seq, const std::string& sender,
                 const std::string& content) {
  PostOutcome out;
  remote::Response header;
  base::Error e = client.RoundTrip(chat::kSendMessage.name, seq,
                                   chat::SendMessageArgs{sender, content}, out.reply, header);
  out.error = !e.ok() ? e.text() : header.Error;
  return out;
}

// The history through a new connection; nothing when it cannot be had.
std::optional<std::vector<std::string>> History(std::uint16_t port) {
  auto client = RawClient::Connect(port);
  if (!client) return std::nullopt;
  chat::GetHistoryReply reply;
  remote::Response header;
  if (!client->RoundTrip(chat::kGetHistory.name, 1, chat::GetHistoryArgs{}, reply, header).ok() ||
      !header.Error.empty()) {
    return std::nullopt;
  }
  return Texts(reply.History);
}

// Waits up to 20 seconds for the history of `port` to be `expected`.
bool HistoryBecomes(std::uint16_t port, const std::vector<std::string>& expected) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (History(port) == expected) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Prints a server's log when the test failed, however it ended.

TEST(StreamStoreTest, TwoServersShareOneHistoryAndARestartedOneCatchesUp) {
  auto redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  LogCapture log_a;
  DumpLogOnFailure dump_log_a(log_a, "log_a");
  LogCapture log_b;
  DumpLogOnFailure dump_log_b(log_b, "log_b");
  LogCapture log_b2;  // of b started again
  DumpLogOnFailure dump_log_b2(log_b2, "log_b2");
  auto a = RunningServer::Start(StoreConfig(*redis), log_a);
  auto b = RunningServer::Start(StoreConfig(*redis), log_b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto on_a = RawClient::Connect(a->port());
  auto on_b = RawClient::Connect(b->port());
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    RawClient& client = i % 2 == 0 ? *on_a : *on_b;
    const std::string sender = i % 2 == 0 ? "ann" : "bob";
    PostOutcome posted = Post(client, static_cast<std::uint64_t>(i), sender, std::to_string(i));
    ASSERT_EQ(posted.error, "");
    ASSERT_TRUE(posted.reply.Success);
    expected.push_back(sender + ":" + std::to_string(i));
    // The reply holds every post before it, whichever server took them.
    EXPECT_EQ(Texts(posted.reply.History), expected);
  }
  EXPECT_EQ(History(a->port()), expected);
  EXPECT_EQ(History(b->port()), expected);

  // One server stops; the other goes on; the first, started again, catches up.
  b->Stop();
  b.reset();
  for (int i = 10; i < 15; ++i) {
    ASSERT_TRUE(Post(*on_a, static_cast<std::uint64_t>(i), "ann", std::to_string(i)).reply.Success);
    expected.push_back("ann:" + std::to_string(i));
  }
  b = RunningServer::Start(StoreConfig(*redis), log_b2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(History(b->port()), expected) << "loaded before the first connection is accepted";
  on_b = RawClient::Connect(b->port());
  PostOutcome last = Post(*on_b, 99, "bob", "back");
  ASSERT_TRUE(last.reply.Success);
  expected.push_back("bob:back");
  EXPECT_EQ(Texts(last.reply.History), expected);
  EXPECT_TRUE(HistoryBecomes(a->port(), expected));
}

TEST(StreamStoreTest, TheHistoryKeepsTheLimitAndTheStreamIsCappedNearIt) {
  auto redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  LogCapture log;
  DumpLogOnFailure dump_log(log, "log");
  server::ServerConfig config = StoreConfig(*redis);
  config.limits.max_history = 5;
  config.limits.store_trim_slack = 100;
  auto a = RunningServer::Start(config, log);
  ASSERT_NE(a, nullptr);
  auto client = RawClient::Connect(a->port());
  std::vector<std::string> all;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(
        Post(*client, static_cast<std::uint64_t>(i), "ann", std::to_string(i)).reply.Success);
    all.push_back("ann:" + std::to_string(i));
  }
  EXPECT_EQ(History(a->port()), std::vector<std::string>(all.end() - 5, all.end()));
  const int length = std::stoi(redis->Cli({"XLEN", "talkery:history"}));
  EXPECT_GE(length, 5);
  EXPECT_LT(length, 400) << "trimmed near the limit (whole nodes of the stream at a time)";
}

// 20 clients, 10 on each server, post one call at a time while Redis is killed and started again.
TEST(StreamStoreTest, StoreKilledWhileClientsPostLosesNothingAcknowledged) {
  auto redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  LogCapture log_a;
  DumpLogOnFailure dump_log_a(log_a, "log_a");
  LogCapture log_b;
  DumpLogOnFailure dump_log_b(log_b, "log_b");
  server::ServerConfig config = StoreConfig(*redis);
  config.limits.call_timeout = 2s;  // posts wait 1 s for the store
  auto a = RunningServer::Start(config, log_a);
  auto b = RunningServer::Start(config, log_b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  constexpr int kClients = 20;
  std::atomic<bool> stop{false};
  std::vector<std::vector<int>> acknowledged(kClients);  // read once the posters have ended
  std::vector<std::atomic<std::size_t>> acknowledged_count(kClients);  // read while they post
  std::vector<int> refused(kClients, 0);
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> posters;
  for (int c = 0; c < kClients; ++c) {
    posters.emplace_back([&, c] {
      const std::uint16_t port = c % 2 == 0 ? a->port() : b->port();
      auto client = RawClient::Connect(port);
      if (!client) {
        failures[c] = "no connection";
        return;
      }
      const std::string sender = "c" + std::to_string(c);
      for (int i = 0; !stop.load(); ++i) {
        PostOutcome posted =
            Post(*client, static_cast<std::uint64_t>(i), sender, std::to_string(i));
        if (!posted.error.empty()) {
          failures[c] = "post " + std::to_string(i) + ": " + posted.error;
          return;
        }
        if (!posted.reply.Success) {
          ++refused[c];
          EXPECT_TRUE(posted.reply.History.empty());
          continue;
        }
        const std::string own = sender + ":" + std::to_string(i);
        if (posted.reply.History.empty() || Texts(posted.reply.History).back() != own) {
          failures[c] = "the reply to post " + std::to_string(i) + " does not end with it";
          return;
        }
        acknowledged[c].push_back(i);
        acknowledged_count[c].fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(1s);
  redis->Kill();
  const auto killed = std::chrono::steady_clock::now();
  // Both servers answer GetHistory from memory throughout the outage.
  int served = 0;
  std::chrono::milliseconds slowest{0};
  while (std::chrono::steady_clock::now() - killed < 3s) {
    for (const std::uint16_t port : {a->port(), b->port()}) {
      const auto asked = std::chrono::steady_clock::now();
      std::optional<std::vector<std::string>> history = History(port);
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - asked));
      EXPECT_TRUE(history.has_value() && !history->empty());
      ++served;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(redis->Restart());
  const auto restarted = std::chrono::steady_clock::now();
  // They recover by themselves: posts are accepted again.
  std::vector<std::size_t> at_restart;
  for (const auto& count : acknowledged_count)
    at_restart.push_back(count.load());
  bool recovered = false;
  while (!recovered && std::chrono::steady_clock::now() - restarted < 20s) {
    std::this_thread::sleep_for(20ms);
    recovered = true;
    for (int c = 0; c < kClients; ++c)
      recovered = recovered && acknowledged_count[c].load() > at_restart[c] + 2;
  }
  const auto recovery = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - restarted);
  EXPECT_TRUE(recovered) << "posts accepted again on every client";
  stop = true;
  for (std::thread& t : posters)
    t.join();
  for (const std::string& failure : failures)
    EXPECT_EQ(failure, "");

  // Every acknowledged post is in the final history, each client's in its order, the same on
  // both servers; posts refused during the outage may be there or not, never acknowledged.
  std::optional<std::vector<std::string>> final_a;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    final_a = History(a->port());
    if ((final_a && final_a == History(b->port())) || std::chrono::steady_clock::now() > until) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(final_a.has_value());
  EXPECT_EQ(final_a, History(b->port()));
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < final_a->size(); ++i)
    position[(*final_a)[i]] = i;
  int total = 0;
  int total_refused = 0;
  for (int c = 0; c < kClients; ++c) {
    std::size_t previous = 0;
    for (int i : acknowledged[c]) {
      const auto at = position.find("c" + std::to_string(c) + ":" + std::to_string(i));
      ASSERT_NE(at, position.end()) << "acknowledged post c" << c << ":" << i << " is lost";
      EXPECT_GE(at->second, previous);
      previous = at->second;
      ++total;
    }
    total_refused += refused[c];
  }
  EXPECT_GT(total_refused, 0) << "posts during the outage were refused";
  for (LogCapture* log : {&log_a, &log_b}) {
    int down = 0;
    int up = 0;
    for (const std::string& line : log->Lines()) {
      down += line.find("unreachable") != std::string::npos;
      up += line.find("reachable again") != std::string::npos;
    }
    EXPECT_EQ(down, 1) << "one line per outage, not per post";
    EXPECT_EQ(up, 1);
  }
  std::cout << "outage: " << total << " posts acknowledged, all in the final history of "
            << final_a->size() << " on both servers; " << total_refused
            << " refused during the outage of about 3 s; GetHistory answered " << served
            << " times during it, slowest " << slowest.count() << " ms; posts accepted again on "
            << "all 20 clients " << recovery.count() << " ms after Redis was back\n";
}

TEST(StreamStoreTest, AStopDoesNotWaitOutAnOutage) {
  auto redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  LogCapture log;
  DumpLogOnFailure dump_log(log, "log");
  auto a = RunningServer::Start(StoreConfig(*redis), log);  // posts would wait 29 s for the store
  ASSERT_NE(a, nullptr);
  redis->Kill();
  auto client = RawClient::Connect(a->port());
  ASSERT_TRUE(client->Call(chat::kSendMessage.name, 1, chat::SendMessageArgs{"ann", "waiting"}));
  ASSERT_NE(log.WaitFor({"unreachable"}), "");
  std::this_thread::sleep_for(200ms);  // the post waits for the store
  const auto asked = std::chrono::steady_clock::now();
  a->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  remote::Response header;
  chat::SendMessageReply reply;
  ASSERT_TRUE(client->ReadHeader(header).ok());
  ASSERT_TRUE(client->ReadBody(reply).ok());
  EXPECT_FALSE(reply.Success) << "refused, never acknowledged";
}

// A post made while the writer waits out a long back-off (the store away for a while, nothing
// queued) is refused at its own deadline, not when the back-off ends: within the call time-out.
TEST(StreamStoreTest, APostDuringALongBackOffIsRefusedAtItsDeadline) {
  auto redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  LogCapture log;
  DumpLogOnFailure dump_log(log, "log");
  server::ServerConfig config = StoreConfig(*redis);
  config.limits.call_timeout = 2s;  // posts wait 1 s for the store
  auto a = RunningServer::Start(config, log);
  ASSERT_NE(a, nullptr);
  redis->Kill();
  ASSERT_NE(log.WaitFor({"unreachable"}), "");
  std::this_thread::sleep_for(4s);  // the back-off has grown to its longest (2 s)
  auto client = RawClient::Connect(a->port());
  ASSERT_NE(client, nullptr);
  for (std::uint64_t i = 0; i < 4; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    PostOutcome posted = Post(*client, i, "ann", "while away " + std::to_string(i));
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(posted.error, "") << "post " << i;
    EXPECT_FALSE(posted.reply.Success) << "post " << i;
    EXPECT_LT(took, 1700ms) << "post " << i << " waited past its deadline";
    std::this_thread::sleep_for(300ms);  // the next one lands elsewhere in the back-off
  }
}

// Appends `count` posts of another server to the stream straight to Redis, as fast as it takes
// them, each trimming the stream to about `cap` entries; false when the socket fails.
bool Flood(const std::string& socket_path, int count, std::size_t cap) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  // Each answer is an entry ID: one bulk string, two lines.
  std::thread drain([fd, lines = 2 * count]() mutable {
    char buffer[65536];
    while (lines > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      lines -= static_cast<int>(std::count(buffer, buffer + n, '\n'));
    }
  });
  const auto bulk = [](const std::string& text) {
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
  };
  bool sent = true;
  std::string commands;
  for (int i = 0; i < count && sent; ++i) {
    commands += "*10\r\n" + bulk("XADD") + bulk("talkery:history") + bulk("MAXLEN") + bulk("~") +
                bulk(std::to_string(cap)) + bulk("*") + bulk("sender") + bulk("flood") +
                bulk("content") + bulk(std::to_string(i));
    if (commands.size() > 60000 || i + 1 == count) {
      sent = ::send(fd, commands.data(), commands.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(commands.size());
      commands.clear();
    }
  }
  if (!sent) ::shutdown(fd, SHUT_RDWR);
  drain.join();
  ::close(fd);
  return sent;
}

// A server whose follower falls far behind (it reads one entry at a time while another server
// floods the stream) finds its own posts trimmed from the stream before it read them back: such
// a post has no known place in the order and is refused, never acknowledged with a history that
// does not end with it.
TEST(StreamStoreTest, APostTrimmedBeforeItsServerReadItBackIsNeverAcknowledgedWithoutIt) {
  auto redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  LogCapture log;
  DumpLogOnFailure dump_log(log, "log");
  server::ServerConfig config = StoreConfig(*redis);
  config.limits.max_history = 5;
  config.limits.store_trim_slack = 0;
  config.limits.store_page = 1;
  auto a = RunningServer::Start(config, log);
  ASSERT_NE(a, nullptr);
  auto client = RawClient::Connect(a->port());
  ASSERT_NE(client, nullptr);
  std::atomic<bool> flooded{false};
  std::thread flood([&] {
    EXPECT_TRUE(Flood(redis->socket(), 300000, 5));
    flooded = true;
  });
  int acknowledged = 0;
  int refused = 0;
  for (std::uint64_t i = 0; i < 200 && !flooded.load(); ++i) {
    const std::string content = "mine " + std::to_string(i);
    PostOutcome posted = Post(*client, i, "ann", content);
    ASSERT_EQ(posted.error, "") << "post " << i;
    if (!posted.reply.Success) {
      ++refused;
      continue;
    }
    ++acknowledged;
    ASSERT_FALSE(posted.reply.History.empty());
    EXPECT_EQ(Texts(posted.reply.History).back(), "ann:" + content)
        << "post " << i << " acknowledged with a history that does not end with it";
  }
  flood.join();
  std::cout << "while flooded: " << acknowledged << " posts acknowledged, " << refused
            << " refused\n";
  EXPECT_GT(acknowledged + refused, 0);
}

TEST(StreamStoreTest, AStreamThatLostTheLastEntrySeenIsReloaded) {
  auto redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  LogCapture log;
  DumpLogOnFailure dump_log(log, "log");
  auto a = RunningServer::Start(StoreConfig(*redis), log);
  ASSERT_NE(a, nullptr);
  auto client = RawClient::Connect(a->port());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Post(*client, static_cast<std::uint64_t>(i), "ann", "old").reply.Success);
  // Away from the server, the stream is replaced by another: what the server read is gone.
  redis->Cli({"DEL", "talkery:history"});
  redis->Cli({"XADD", "talkery:history", "1-1", "sender", "bob", "content", "new 1"});
  redis->Cli({"XADD", "talkery:history", "1-2", "sender", "bob", "content", "new 2"});
  redis->Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  EXPECT_TRUE(HistoryBecomes(a->port(), {"bob:new 1", "bob:new 2"}));
  EXPECT_NE(log.WaitFor({"no longer holds the last entry read"}), "");
}

TEST(StreamStoreTest, ForeignAndMalformedEntriesAreSkipped) {
  auto redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  const std::string key = "talkery:history";
  redis->Cli({"XADD", key, "*", "sender", "ann", "content", "before"});
  redis->Cli({"XADD", key, "*", "user", "ann", "content", "foreign"});
  redis->Cli({"XADD", key, "*", "sender", "ann"});
  redis->Cli({"XADD", key, "*", "sender", "ann", "content", "x", "extra", "y"});
  redis->Cli({"XADD", key, "*", "sender", "", "content", "empty sender"});
  redis->Cli({"XADD", key, "*", "sender", "ann", "content", "  untrimmed  "});
  const std::string huge(1 << 20, 'h');  // over the content limit, and the reader's string limit
  redis->Cli({"XADD", key, "*", "sender", "ann", "content"}, &huge);
  LogCapture log;
  DumpLogOnFailure dump_log(log, "log");
  auto a = RunningServer::Start(StoreConfig(*redis), log);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(History(a->port()), std::vector<std::string>{"ann:before"});
  // Added while the server follows the stream: skipped the same way.
  redis->Cli({"XADD", key, "*", "content", "no sender"});
  redis->Cli({"XADD", key, "*", "sender", "ann", "content"}, &huge);
  auto client = RawClient::Connect(a->port());
  PostOutcome posted = Post(*client, 1, "bob", "after");
  ASSERT_TRUE(posted.reply.Success);
  EXPECT_EQ(Texts(posted.reply.History), (std::vector<std::string>{"ann:before", "bob:after"}));
  EXPECT_NE(log.WaitFor({"skipped", "not the two fields sender and content"}), "");
  EXPECT_NE(log.WaitFor({"skipped", "over the post limits"}), "");
  for (const std::string& line : log.Lines())
    EXPECT_EQ(line.find("hhhh"), std::string::npos) << "no contents in the log";
}

TEST(StreamStoreTest, ErrorRepliesAndAWrongKeyTypeRefusePostsAndHistoryIsStillServed) {
  auto redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  LogCapture log;
  DumpLogOnFailure dump_log(log, "log");
  server::ServerConfig config = StoreConfig(*redis);
  config.limits.call_timeout = 2s;
  auto a = RunningServer::Start(config, log);
  ASSERT_NE(a, nullptr);
  auto client = RawClient::Connect(a->port());
  ASSERT_TRUE(Post(*client, 1, "ann", "kept").reply.Success);
  // The key now holds a string: every append and read is answered with WRONGTYPE.
  redis->Cli({"DEL", "talkery:history"});
  redis->Cli({"SET", "talkery:history", "not a stream"});
  PostOutcome refused = Post(*client, 2, "ann", "refused");
  EXPECT_EQ(refused.error, "");
  EXPECT_FALSE(refused.reply.Success);
  EXPECT_EQ(History(a->port()), std::vector<std::string>{"ann:kept"});
  EXPECT_NE(log.WaitFor({"WRONGTYPE"}), "");
  // A stream again: posts are taken again, by themselves.
  redis->Cli({"DEL", "talkery:history"});
  bool accepted = false;
  for (int i = 0; i < 100 && !accepted; ++i)
    accepted = Post(*client, static_cast<std::uint64_t>(10 + i), "ann", "again").reply.Success;
  EXPECT_TRUE(accepted);
}

// A port nobody listens on at the moment of asking, on 127.0.0.1.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(StreamStoreTest, AStoreOverTcp) {
  const std::uint16_t port = FreePort();
  auto redis = RedisServer::Start(port);
  ASSERT_NE(redis, nullptr);
  LogCapture log;
  DumpLogOnFailure dump_log(log, "log");
  server::ServerConfig config;
  config.store = *server::ParseStoreAddress("redis://127.0.0.1:" + std::to_string(port));
  auto a = RunningServer::Start(config, log);
  ASSERT_NE(a, nullptr);
  auto client = RawClient::Connect(a->port());
  PostOutcome posted = Post(*client, 1, "ann", "over tcp");
  ASSERT_TRUE(posted.reply.Success);
  EXPECT_EQ(Texts(posted.reply.History), std::vector<std::string>{"ann:over tcp"});
  EXPECT_NE(redis->Cli({"XRANGE", "talkery:history", "-", "+"}).find("over tcp"),
            std::string::npos);
}

TEST(StreamStoreTest, APasswordFromAFileAndAWrongOneRefused) {
  auto redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  redis->Cli({"CONFIG", "SET", "requirepass", "s3cret-word"});
  const std::string folder = ::testing::TempDir();
  const std::string right = folder + "/talkery-store-password-right";
  const std::string wrong = folder + "/talkery-store-password-wrong";
  {
    std::FILE* f = std::fopen(right.c_str(), "w");
    std::fputs("s3cret-word\n", f);
    std::fclose(f);
    f = std::fopen(wrong.c_str(), "w");
    std::fputs("guessed-word\n", f);
    std::fclose(f);
  }
  LogCapture log;
  DumpLogOnFailure dump_log(log, "log");
  server::ServerConfig config = StoreConfig(*redis);
  config.limits.call_timeout = 2s;
  config.store_password_file = right;
  auto a = RunningServer::Start(config, log);
  ASSERT_NE(a, nullptr);
  auto client = RawClient::Connect(a->port());
  EXPECT_TRUE(Post(*client, 1, "ann", "hi").reply.Success);

  LogCapture log_wrong;
  DumpLogOnFailure dump_log_wrong(log_wrong, "log_wrong");
  config.store_password_file = wrong;
  auto b = RunningServer::Start(config, log_wrong);
  ASSERT_NE(b, nullptr);
  auto other = RawClient::Connect(b->port());
  EXPECT_FALSE(Post(*other, 1, "bob", "hi").reply.Success);
  EXPECT_NE(log_wrong.WaitFor({"refused the password"}), "");
  for (const LogCapture* l : {&log, &log_wrong}) {
    for (const std::string& line : l->Lines()) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos);
      EXPECT_EQ(line.find("guessed"), std::string::npos);
    }
  }
  std::remove(right.c_str());
  std::remove(wrong.c_str());
}

// The crowd of the load test spread over two servers on one store: nothing lost, each client's
// posts in order, the same history on both. The full run is `server_bench shared`.
TEST(StreamStoreTest, TwoServersUnderACrowdKeepEveryPostInOneOrder) {
  auto redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  LogCapture log_a;
  DumpLogOnFailure dump_log_a(log_a, "log_a");
  LogCapture log_b;
  DumpLogOnFailure dump_log_b(log_b, "log_b");
  server::ServerConfig config = StoreConfig(*redis);
  config.limits.max_history = 1000;
  // The stream keeps every post of the run: on a loaded machine a follower can fall more than the
  // default slack behind the crowd's 20000 posts and must then refuse its own trimmed posts (as
  // APostTrimmedBeforeItsServerReadItBackIsNeverAcknowledgedWithoutIt shows), which this test,
  // about the order, would count as failures.
  config.limits.store_trim_slack = 1u << 15;
  auto a = RunningServer::Start(config, log_a);
  auto b = RunningServer::Start(config, log_b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  servertest::LoadOptions options;
  options.port = a->port();
  options.more_ports = {b->port()};
  // 2 servers x 500 clients x 20 posts, every second client pipelining, 25 misbehaving clients
  // on each server: enough for one server's answers from Redis to come while the follower has
  // read far ahead, through the other server's posts.
  options.clients = 1000;
  options.posts = 20;
  options.misbehaving = 50;
  options.max_history = config.limits.max_history;
  const servertest::LoadResult result = servertest::RunLoad(options);
  for (const std::string& failure : result.failures)
    ADD_FAILURE() << failure;
  EXPECT_EQ(result.accepted, 1000u * 20u);
  EXPECT_GT(result.misbehaving_connections, 0u);
}

}  // namespace
