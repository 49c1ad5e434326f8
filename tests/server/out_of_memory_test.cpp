// An allocation that fails while the server handles one connection: that connection is closed with
// a log line, and the server goes on serving everyone else.
//
// This program replaces the global operator new with one that, when armed, throws std::bad_alloc
// for the first request of at least a given size, once. The thread sanitizer's runtime defines
// operator new itself, so under it the replacement is left out and the case is skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "server/connection.h"
#include "server/server.h"
#include "server_test_support.h"
#include "wire/integer_forms.h"

#if defined(__SANITIZE_THREAD__)
#define TALKERY_FAILING_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALKERY_FAILING_NEW 0
#endif
#endif
#ifndef TALKERY_FAILING_NEW
#define TALKERY_FAILING_NEW 1
#endif

namespace {

// The smallest request that fails while armed; 0 when disarmed. Disarms itself on the failure.
std::atomic<std::size_t> fail_from{0};
std::atomic<int> failures{0};

}  // namespace

#if TALKERY_FAILING_NEW
namespace {

void* Allocate(std::size_t size) {
  std::size_t threshold = fail_from.load();
  if (threshold != 0 && size >= threshold && fail_from.compare_exchange_strong(threshold, 0)) {
    failures.fetch_add(1);
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#endif

namespace {

using servertest::DumpLogOnFailure;
using servertest::LogCapture;
using servertest::RawClient;
using servertest::RunningServer;
using servertest::Texts;

constexpr const char* kGetHistory = "ChatServer.GetHistory";
constexpr const char* kSendMessage = "ChatServer.SendMessage";

std::vector<std::string> History(RawClient& client, std::uint64_t seq) {
  chat::GetHistoryReply reply;
  remote::Response header;
  base::Error e = client.RoundTrip(kGetHistory, seq, chat::GetHistoryArgs{}, reply, header);
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(header.Seq, seq);
  EXPECT_EQ(header.Error, "");
  return Texts(reply.History);
}

std::vector<std::string> Post(RawClient& client, std::uint64_t seq, std::string sender,
                              std::string content) {
  chat::SendMessageReply reply;
  remote::Response header;
  base::Error e =
      client.RoundTrip(kSendMessage, seq, chat::SendMessageArgs{sender, content}, reply, header);
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(header.Seq, seq);
  EXPECT_EQ(header.Error, "");
  EXPECT_TRUE(reply.Success);
  return Texts(reply.History);
}

// Connects to 127.0.0.1:`port` with a bare socket (nothing allocated on this side) and reads until
// the server ends the connection; false if it could not connect or nothing ended it in 10 s.
bool ConnectAndSeeClosed(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    closed = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  ::close(fd);
  return closed;
}

TEST(ServerOutOfMemoryTest, FailedAllocationClosesOnlyThatConnection) {
  if (!TALKERY_FAILING_NEW) {
    GTEST_SKIP() << "the thread sanitizer's runtime owns operator new: no allocation can be made "
                    "to fail here";
  }
  // Messages up to 8 MiB are allowed, so the server keeps reading a large one into its buffer; the
  // buffer's growth to 1 MiB or more is the allocation that fails.
  constexpr std::size_t kMessage = std::size_t{8} << 20;
  constexpr std::size_t kFailFrom = std::size_t{1} << 20;
  constexpr std::size_t kChunk = 64 * 1024;

  LogCapture log;
  DumpLogOnFailure dump_log(log, "server log");
  server::ServerConfig config;
  config.limits.max_message = kMessage;
  auto server = RunningServer::Start(config, log);
  ASSERT_NE(server, nullptr);

  auto ann = RawClient::Connect(server->port());
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(Post(*ann, 1, "ann", "before"), (std::vector<std::string>{"ann:before"}));

  // A message whose count claims 6 MiB, streamed in pieces until the server gives up on it. Every
  // buffer of this side is made before the failure is armed.
  auto big = RawClient::Connect(server->port());
  ASSERT_NE(big, nullptr);
  const std::string prefix = wire::UintBytes(6 << 20);
  const std::string chunk(kChunk, 'x');
  ASSERT_TRUE(big->Send(prefix));
  failures = 0;
  fail_from = kFailFrom;
  for (std::size_t sent = 0; sent < 4 * kFailFrom && big->Send(chunk); sent += kChunk) {
  }
  EXPECT_TRUE(big->ClosedByPeer());
  const std::size_t left_armed = fail_from.exchange(0);
  EXPECT_EQ(left_armed, 0u) << "no allocation of the server reached the size that fails";
  EXPECT_EQ(failures.load(), 1);
  EXPECT_NE(log.WaitFor({"connection closed", "out of memory while serving it"}), "");

  // The server goes on: the client that was there all along and a newcomer are both served, and
  // the post made before is still there.
  EXPECT_EQ(History(*ann, 2), (std::vector<std::string>{"ann:before"}));
  auto bob = RawClient::Connect(server->port());
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(History(*bob, 1), (std::vector<std::string>{"ann:before"}));
  EXPECT_EQ(Post(*bob, 2, "bob", "after"), (std::vector<std::string>{"ann:before", "bob:after"}));
  EXPECT_EQ(Post(*ann, 3, "ann", "still here"),
            (std::vector<std::string>{"ann:before", "bob:after", "ann:still here"}));
  // Its place and its share of the input budget came back with it (the socket is closed just before
  // the place is given back, hence the wait).
  EXPECT_TRUE(server->WaitForStats([](const server::ServerStats& stats) {
    return stats.connections == 2 && stats.input_bytes == 0;
  })) << server->stats().connections
      << " open, " << server->stats().input_bytes << " input bytes";
}

TEST(ServerOutOfMemoryTest, FailedAllocationForANewcomerClosesOnlyIt) {
  if (!TALKERY_FAILING_NEW) {
    GTEST_SKIP() << "the thread sanitizer's runtime owns operator new: no allocation can be made "
                    "to fail here";
  }
  LogCapture log;
  DumpLogOnFailure dump_log(log, "server log");
  auto server = RunningServer::Start(server::ServerConfig{}, log);
  ASSERT_NE(server, nullptr);
  auto ann = RawClient::Connect(server->port());
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(Post(*ann, 1, "ann", "before"), (std::vector<std::string>{"ann:before"}));

  // The state of a new connection is the largest block its acceptance asks for: that one fails.
  failures = 0;
  fail_from = sizeof(server::Connection);
  EXPECT_TRUE(ConnectAndSeeClosed(server->port()));
  EXPECT_EQ(fail_from.exchange(0), 0u) << "nothing of that size was allocated";
  EXPECT_EQ(failures.load(), 1);
  EXPECT_NE(log.WaitFor({"a new connection was closed: out of memory"}), "");

  EXPECT_EQ(History(*ann, 2), (std::vector<std::string>{"ann:before"}));
  auto bob = RawClient::Connect(server->port());
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(Post(*bob, 1, "bob", "after"), (std::vector<std::string>{"ann:before", "bob:after"}));
  EXPECT_TRUE(server->WaitForStats([](const server::ServerStats& stats) {
    return stats.connections == 2;
  })) << server->stats().connections
      << " open";
}

}  // namespace
