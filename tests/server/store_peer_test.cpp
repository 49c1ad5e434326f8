// The store as a hostile peer: a socket of the test's own that speaks the store's protocol badly
// (a connection cut in the middle of a reply, a string of a gigabyte announced and streamed,
// bytes that are not the protocol). The server never crashes, never acknowledges a post, keeps
// serving the history it has, and its memory stays within the limits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chat/methods.h"
#include "child_process.h"
#include "server_test_support.h"

namespace {

using namespace std::chrono_literals;
using servertest::RawClient;

// Accepts connections on a Unix socket and answers every one of them with `answer` (which gets
// the socket and writes what it likes), on a thread of its own.
class FakeStore {
 public:
  explicit FakeStore(std::function<void(int)> answer) : answer_(std::move(answer)) {
    path_ = ::testing::TempDir() + "/talkery-fake-store-" + std::to_string(::getpid()) + ".sock";
    std::filesystem::remove(path_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "fake store: cannot listen on " << path_;
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int peer = ::accept(listener_, nullptr, nullptr);
        if (peer < 0 || stop_.load()) {
          if (peer >= 0) ::close(peer);
          return;
        }
        ++connections_;
        answer_(peer);
        ::close(peer);
      }
    });
  }
  ~FakeStore() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove(path_);
  }
  std::string address() const { return "unix://" + path_; }
  int connections() const { return connections_.load(); }

 private:
  std::function<void(int)> answer_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Reads whatever the server sent (one command or several), waiting up to a second.
void ReadCommand(int fd) {
  char buffer[4096];
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::recv(fd, buffer, sizeof buffer, 0);
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

long RssKib() {
  return servertest::StatusKib(::getpid(), "VmRSS");
}

TEST(StorePeerTest, BadRepliesNeverCrashNorAcknowledgeAndMemoryStaysBounded) {
  struct Case {
    const char* name;
    std::function<void(int)> answer;
  };
  const std::string chunk(1 << 20, 'x');
  const std::vector<Case> cases = {
      {"a connection cut in the middle of a reply",
       [](int fd) {
         ReadCommand(fd);
         WriteAll(fd, "*1\r\n*2\r\n$15\r\ntalkery:hi");
       }},
      {"a string of a gigabyte, 64 MiB of it sent",
       [&](int fd) {
         ReadCommand(fd);
         WriteAll(fd, "$1073741824\r\n");
         for (int i = 0; i < 64; ++i)
           WriteAll(fd, chunk);
       }},
      {"an array of a billion elements, 64 MiB of small ones sent",
       [&](int fd) {
         ReadCommand(fd);
         WriteAll(fd, "*1000000000\r\n");
         std::string small;
         for (int i = 0; i < (1 << 16); ++i)
           small += ":1\r\n";
         for (int i = 0; i < 256; ++i)
           WriteAll(fd, small);
       }},
      {"bytes that are not the protocol",
       [](int fd) {
         ReadCommand(fd);
         WriteAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
       }},
      {"an entry ID where an append's answer was due, then silence",
       [](int fd) {
         ReadCommand(fd);
         WriteAll(fd, "*0\r\n");  // the first load: an empty stream
         ReadCommand(fd);
         std::this_thread::sleep_for(1500ms);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore fake(c.answer);
    servertest::LogCapture log;
    server::ServerConfig config;
    config.store = *server::ParseStoreAddress(fake.address());
    config.limits.call_timeout = 2s;
    const long before = RssKib();
    auto server = servertest::RunningServer::Start(config, log);
    ASSERT_NE(server, nullptr);
    auto client = RawClient::Connect(server->port());
    ASSERT_NE(client, nullptr);
    chat::SendMessageReply reply;
    remote::Response header;
    ASSERT_TRUE(client
                    ->RoundTrip(chat::kSendMessage.name, 1, chat::SendMessageArgs{"ann", "hi"},
                                reply, header)
                    .ok());
    EXPECT_EQ(header.Error, "");
    EXPECT_FALSE(reply.Success) << "nothing the store was seen to accept";
    chat::GetHistoryReply history;
    ASSERT_TRUE(
        client->RoundTrip(chat::kGetHistory.name, 2, chat::GetHistoryArgs{}, history, header).ok());
    EXPECT_TRUE(history.History.empty());
    EXPECT_GT(fake.connections(), 0);
    const long grown = RssKib() - before;
    // What the server may keep of one read: a page of posts of the largest size (see
    // EntryReplyLimits), far below what was sent.
    EXPECT_LT(grown, 40 * 1024) << "KiB grown";
    server->Stop();
  }
}

}  // namespace
