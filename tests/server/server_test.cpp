// The chat server seen through its socket: several clients sharing one history, pipelined calls,
// the reply forms, refused posts, unknown methods, hostile clients, limits and a clean stop.
#include "server/server.h"

#include "server/history_file.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server_test_support.h"
#include "wire/span_source.h"
#include "wire/vector_sink.h"

namespace {

namespace fs = std::filesystem;
using servertest::DumpLogOnFailure;
using servertest::LogCapture;
using servertest::RawClient;
using servertest::RunningServer;
using servertest::Texts;

constexpr const char* kGetHistory = "ChatServer.GetHistory";
constexpr const char* kSendMessage = "ChatServer.SendMessage";

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(server::Limits limits = {}, std::string history_path = {}) {
    server::ServerConfig config;
    config.limits = limits;
    config.history_path = std::move(history_path);
    server_ = RunningServer::Start(config, log_);
    ASSERT_NE(server_, nullptr) << log_.WaitFor({"test:"}, {});
  }

  std::unique_ptr<RawClient> Connect() {
    auto client = RawClient::Connect(server_->port());
    EXPECT_NE(client, nullptr);
    return client;
  }

  // Posts and returns the history of the reply; fails the test when the post is not accepted.
  std::vector<std::string> Post(RawClient& client, std::uint64_t seq, std::string sender,
                                std::string content) {
    chat::SendMessageReply reply;
    remote::Response header;
    base::Error e =
        client.RoundTrip(kSendMessage, seq, chat::SendMessageArgs{sender, content}, reply, header);
    EXPECT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(header.Seq, seq);
    EXPECT_TRUE(reply.Success);
    return Texts(reply.History);
  }

  std::vector<std::string> History(RawClient& client, std::uint64_t seq = 0) {
    chat::GetHistoryReply reply;
    remote::Response header;
    base::Error e = client.RoundTrip(kGetHistory, seq, chat::GetHistoryArgs{}, reply, header);
    EXPECT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(header.Seq, seq);
    EXPECT_EQ(header.ServiceMethod, kGetHistory);
    return Texts(reply.History);
  }

  LogCapture log_;
  DumpLogOnFailure dump_log_{log_, "server log"};
  std::unique_ptr<RunningServer> server_;
};

TEST_F(ServerTest, ClientsShareOneHistoryInPostOrder) {
  StartServer();
  auto ann = Connect();
  auto bob = Connect();
  EXPECT_TRUE(History(*ann).empty());
  EXPECT_EQ(Post(*ann, 1, "ann", "hello"), (std::vector<std::string>{"ann:hello"}));
  EXPECT_EQ(Post(*bob, 0, "bob", "hi ann"), (std::vector<std::string>{"ann:hello", "bob:hi ann"}));
  EXPECT_EQ(Post(*ann, 2, "  ann ", "\thow are you?  "),
            (std::vector<std::string>{"ann:hello", "bob:hi ann", "ann:how are you?"}));
  EXPECT_EQ(History(*bob, 1),
            (std::vector<std::string>{"ann:hello", "bob:hi ann", "ann:how are you?"}));
}

TEST_F(ServerTest, PipelinedCallsAreAllAnsweredAndPairedBySeq) {
  StartServer();
  auto client = Connect();
  // Forty calls in one write, with numbers out of order and three different methods.
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    const std::uint64_t seq = 1000 - static_cast<std::uint64_t>(i) * 7;
    if (i % 4 == 3) {
      client->Queue(kGetHistory, seq, chat::GetHistoryArgs{});
    } else if (i % 10 == 9) {
      client->Queue("ChatServer.Nope", seq, chat::GetHistoryArgs{});
    } else {
      client->Queue(kSendMessage, seq, chat::SendMessageArgs{"p", "m" + std::to_string(i)});
    }
  }
  ASSERT_TRUE(client->Flush());
  std::size_t posts = 0;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    remote::Response header;
    ASSERT_TRUE(client->ReadHeader(header).ok());
    EXPECT_EQ(header.Seq, 1000 - static_cast<std::uint64_t>(i) * 7);
    if (i % 4 == 3) {
      EXPECT_EQ(header.ServiceMethod, kGetHistory);
      chat::GetHistoryReply reply;
      ASSERT_TRUE(client->ReadBody(reply).ok());
      EXPECT_EQ(reply.History.size(), posts);
    } else if (i % 10 == 9) {
      EXPECT_EQ(header.Error, "unknown method \"ChatServer.Nope\"");
      ASSERT_TRUE(client->SkipBody().ok());
    } else {
      EXPECT_EQ(header.ServiceMethod, kSendMessage);
      EXPECT_EQ(header.Error, "");
      chat::SendMessageReply reply;
      ASSERT_TRUE(client->ReadBody(reply).ok());
      ++posts;
      ASSERT_EQ(reply.History.size(), posts);
      EXPECT_EQ(reply.History.back().Content, "m" + std::to_string(i));
    }
  }
}

// The replies, cut into messages and decoded again with the client's decoder: a Response header
// value, then the reply record's value, in the forms of the encoding.
TEST_F(ServerTest, RepliesHaveTheHeaderThenRecordForm) {
  StartServer();
  auto client = Connect();
  ASSERT_TRUE(client->Call(kSendMessage, 0, chat::SendMessageArgs{"a", "b"}));
  ASSERT_TRUE(client->Call(kGetHistory, 1, chat::GetHistoryArgs{}));
  ASSERT_TRUE(client->Call(kSendMessage, 2, chat::SendMessageArgs{"a", " "}));
  ASSERT_TRUE(client->Call(kSendMessage, 3, chat::SendMessageArgs{"a", "b"}));
  ::shutdown(client->fd(), SHUT_WR);  // the server answers, then finds the end of the stream
  std::string bytes;
  for (;;) {
    std::uint8_t buffer[4096];
    wire::IoResult r = client->Read(buffer);
    bytes.append(reinterpret_cast<char*>(buffer), r.count);
    if (!r.error.ok()) break;
  }
  // Cut the stream into messages; keep the value messages (non-negative type numbers).
  std::vector<std::string> values;
  for (std::size_t pos = 0; pos < bytes.size();) {
    ASSERT_LT(static_cast<unsigned char>(bytes[pos]), 0x80u) << "messages here are short";
    const std::size_t count = static_cast<unsigned char>(bytes[pos]);
    const std::string payload = bytes.substr(pos + 1, count);
    ASSERT_EQ(payload.size(), count);
    // The type number's lowest bit is its sign: the last byte of its unsigned form.
    const auto first = static_cast<unsigned char>(payload[0]);
    const std::size_t last = first < 0x80 ? 0 : 256u - first;
    if ((static_cast<unsigned char>(payload[last]) & 1) == 0) values.push_back(payload);
    pos += 1 + count;
  }
  ASSERT_EQ(values.size(), 8u);  // four replies: a header and a record each
  // The type numbers differ from server to server; the bodies after them are fixed. A number of
  // 64 or more takes two bytes here.
  auto body = [](const std::string& payload) { return payload.substr(2); };
  // The header of call 0: ServiceMethod alone (Seq 0 and an empty Error are left out).
  EXPECT_EQ(body(values[0]), "\x01\x16" + std::string(kSendMessage) + '\0');
  // SendMessageReply, Success true and History [{a, b}].
  EXPECT_EQ(body(values[1]), std::string("\x01\x01\x01\x01\x01\x01"
                                         "a\x01\x01"
                                         "b\x00\x00",
                                         12));
  // GetHistoryReply, History [{a, b}]: field 0, one element, the record, the end marker.
  EXPECT_EQ(body(values[3]), std::string("\x01\x01\x01\x01"
                                         "a\x01\x01"
                                         "b\x00\x00",
                                         10));
  // SendMessageReply with Success false and History left out: the end marker alone.
  EXPECT_EQ(body(values[5]), std::string("\x00", 1));
  // The header of call 3: ServiceMethod and Seq.
  EXPECT_EQ(body(values[6]), "\x01\x16" + std::string(kSendMessage) + "\x01\x03" + '\0');
  // SendMessageReply, Success true and History [{a, b}, {a, b}].
  EXPECT_EQ(body(values[7]), std::string("\x01\x01\x01\x02\x01\x01"
                                         "a\x01\x01"
                                         "b\x00\x01\x01"
                                         "a\x01\x01"
                                         "b\x00\x00",
                                         19));

  // The same stream decodes with the client's decoder into the records, reply after reply.
  wire::SpanSource source(servertest::Bytes(bytes));
  wire::StreamDecoder decoder(source);
  std::vector<std::uint64_t> seqs;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) {
    remote::Response header;
    ASSERT_TRUE(decoder.Decode(header).ok());
    EXPECT_EQ(header.Error, "");
    seqs.push_back(header.Seq);
    if (i == 1) {
      chat::GetHistoryReply reply;
      ASSERT_TRUE(decoder.Decode(reply).ok());
      sizes.push_back(reply.History.size());
    } else {
      chat::SendMessageReply reply;
      ASSERT_TRUE(decoder.Decode(reply).ok());
      EXPECT_EQ(reply.Success, i != 2);
      sizes.push_back(reply.History.size());
    }
  }
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 0, 2}));
  remote::Response end;
  EXPECT_TRUE(decoder.Decode(end).Is(base::Error::Code::kEndOfStream));
}

TEST_F(ServerTest, RefusesPostsItWillNotKeep) {
  server::Limits limits;
  StartServer(limits);
  auto client = Connect();
  EXPECT_EQ(Post(*client, 0, "ann", "kept"), (std::vector<std::string>{"ann:kept"}));
  struct Case {
    const char* name;
    chat::SendMessageArgs args;
  };
  const std::vector<Case> refused = {
      {"empty content", {"ann", ""}},
      {"white space only", {"ann", " \t\r\n\v\f "}},
      {"empty sender", {" ", "hello"}},
      {"content one byte over", {"ann", std::string(limits.max_content + 1, 'c')}},
      {"sender one byte over", {std::string(limits.max_sender + 1, 's'), "hello"}},
  };
  std::uint64_t seq = 1;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    chat::SendMessageReply reply;
    reply.History = {{"stale", "value"}};
    remote::Response header;
    ASSERT_TRUE(client->RoundTrip(kSendMessage, seq++, c.args, reply, header).ok());
    EXPECT_EQ(header.Error, "");
    EXPECT_FALSE(reply.Success);
  }
  // The longest allowed post is kept; the refused ones left no trace.
  const std::string longest(limits.max_content, 'c');
  EXPECT_EQ(Post(*client, seq++, std::string(limits.max_sender, 's'), longest).size(), 2u);
  EXPECT_EQ(History(*client, seq).front(), "ann:kept");
  EXPECT_NE(log_.WaitFor({"post refused: content of 65536 bytes"}), "");
}

TEST_F(ServerTest, UnknownMethodGetsAnErrorAndTheConnectionGoesOn) {
  StartServer();
  auto client = Connect();
  chat::GetHistoryReply reply;
  remote::Response header;
  ASSERT_TRUE(
      client->RoundTrip("Chat.Missing", 5, chat::SendMessageArgs{"x", "y"}, reply, header).ok());
  EXPECT_EQ(header.Error, "unknown method \"Chat.Missing\"");
  EXPECT_EQ(header.Seq, 5u);
  EXPECT_TRUE(History(*client, 6).empty());
  EXPECT_NE(log_.WaitFor({"call 5 (Chat.Missing): unknown method"}), "");

  // A name the client chose reaches the log escaped and cut short; the reply's header carries it
  // whole, its error text only the first 256 bytes.
  const std::string hostile = "Chat.\x1b[2J\n" + std::string(500, 'A');
  ASSERT_TRUE(client->RoundTrip(hostile, 7, chat::GetHistoryArgs{}, reply, header).ok());
  EXPECT_EQ(header.ServiceMethod, hostile);
  EXPECT_EQ(header.Error, "unknown method \"" + hostile.substr(0, 256) + "...\"");
  const std::string line = log_.WaitFor({"call 7 (Chat.\\x1B[2J\\x0A"});
  ASSERT_NE(line, "");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_NE(line.find("AAA...): unknown method"), std::string::npos) << line;
  EXPECT_LT(line.size(), 200u);
}

// A reader of the chat who does not type for a long time stays connected: by default no idle
// time-out applies, and the server's end of the connection probes for a dead peer with TCP
// keep-alive instead, with the documented timings.
TEST_F(ServerTest, IdleReadersStayAndTheirSocketsProbeForDeadPeers) {
  const server::Limits limits;
  EXPECT_EQ(limits.idle_timeout.count(), 0);
  StartServer(limits);
  auto client = Connect();
  EXPECT_TRUE(History(*client).empty());
  // The server runs in this process: its end of the connection is the socket whose peer is the
  // client's own address.
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  ASSERT_EQ(::getsockname(client->fd(), reinterpret_cast<sockaddr*>(&mine), &length), 0);
  int server_end = -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    if (fd != client->fd() &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
        peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      server_end = fd;
    }
  }
  ASSERT_GE(server_end, 0);
  const auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(server_end, level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), limits.keepalive_idle.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), limits.keepalive_interval.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), limits.keepalive_probes);
}

// A reply that does not fit the reply budget waits while a slow reader holds it; the slow reader
// is closed after the call time-out, and the waiting reply then goes out. The post it answers is
// kept exactly once.
TEST_F(ServerTest, AReplyOverTheBudgetWaitsUntilASlowReaderIsClosed) {
  const fs::path path =
      fs::temp_directory_path() / ("talkery-budget-" + std::to_string(::getpid()));
  fs::remove(path);
  {
    // 8 MiB of history: more than the socket buffers take from a reader that never reads.
    std::vector<chat::Message> loaded;
    auto file = server::HistoryFile::Open(path.string(), 128, 1 << 20, log_.logger(), loaded);
    ASSERT_TRUE(file.ok());
    for (int i = 0; i < 128; ++i)
      ASSERT_TRUE((*file)->Append({"h", std::string(65000, 'x')}).ok());
  }
  server::Limits limits;
  limits.max_history = 300;
  limits.reply_budget = 1 << 20;
  limits.call_timeout = std::chrono::seconds(2);
  StartServer(limits, path.string());
  auto slow = Connect();
  const int small = 4096;
  ::setsockopt(slow->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow->Call(kGetHistory, 1, chat::GetHistoryArgs{}));
  // Its reply holds the budget while it is being written.
  ASSERT_TRUE(server_->WaitForStats(
      [](const server::ServerStats& stats) { return stats.reply_bytes > 8000000; }));
  // The waiting reply's own time-out runs while it waits: it is asked for well after the other.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto poster = Connect();
  const auto asked = std::chrono::steady_clock::now();
  const std::vector<std::string> history = Post(*poster, 1, "b", "hello");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GT(waited, std::chrono::milliseconds(500));
  ASSERT_EQ(history.size(), 129u);
  EXPECT_EQ(history.back(), "b:hello");
  EXPECT_NE(log_.WaitFor({"timed out: the reply was not taken whole within 2 s"}), "");
  const std::vector<std::string> after = History(*poster, 2);
  EXPECT_EQ(std::count(after.begin(), after.end(), "b:hello"), 1);
  server_.reset();
  fs::remove(path);
}

// A history of many chunks (more than a gather write takes at once), in replies larger than the
// socket buffers, so that the server writes them in many writes: every message arrives, in order,
// in both replies.
TEST_F(ServerTest, AHistoryOfManyChunksArrivesWholeThroughManyWrites) {
  const fs::path path =
      fs::temp_directory_path() / ("talkery-chunks-" + std::to_string(::getpid()));
  fs::remove(path);
  std::vector<std::string> expected;
  {
    std::vector<chat::Message> loaded;
    auto file = server::HistoryFile::Open(path.string(), 6000, 1 << 20, log_.logger(), loaded);
    ASSERT_TRUE(file.ok());
    for (int i = 0; i < 6000; ++i) {
      const chat::Message m{"s" + std::to_string(i), std::string(i % 800, 'a' + i % 26)};
      ASSERT_TRUE((*file)->Append(m).ok());
      expected.push_back(m.Sender + ":" + m.Content);
    }
  }
  server::Limits limits;
  limits.max_history = 6000;
  StartServer(limits, path.string());
  auto client = Connect();
  // Both calls at once: their replies go out in the same round.
  client->Queue(kGetHistory, 1, chat::GetHistoryArgs{});
  client->Queue(kSendMessage, 2, chat::SendMessageArgs{"z", "last"});
  ASSERT_TRUE(client->Flush());
  remote::Response header;
  chat::GetHistoryReply history;
  ASSERT_TRUE(client->ReadHeader(header).ok());
  ASSERT_TRUE(client->ReadBody(history).ok());
  EXPECT_EQ(Texts(history.History), expected);
  chat::SendMessageReply posted;
  ASSERT_TRUE(client->ReadHeader(header).ok());
  ASSERT_EQ(header.Seq, 2u);
  ASSERT_TRUE(client->ReadBody(posted).ok());
  EXPECT_TRUE(posted.Success);
  expected.erase(expected.begin());
  expected.push_back("z:last");
  EXPECT_EQ(Texts(posted.History), expected);
  server_.reset();
  fs::remove(path);
}

// A hostile or broken client loses its own connection, with a log line, and nothing else: the
// other client goes on and the history is intact.
TEST_F(ServerTest, BadClientsLoseOnlyTheirOwnConnection) {
  server::Limits limits;
  limits.idle_timeout = std::chrono::milliseconds(400);
  limits.call_timeout = std::chrono::milliseconds(400);
  StartServer(limits);
  // A well-behaved client posts all along, never idle for long.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> posted{0};
  auto good = Connect();
  std::thread poster([&] {
    for (std::uint64_t seq = 0; !done; ++seq) {
      chat::SendMessageReply reply;
      remote::Response header;
      base::Error e = good->RoundTrip(
          kSendMessage, seq, chat::SendMessageArgs{"good", std::to_string(seq)}, reply, header);
      if (!e.ok() || header.Seq != seq || !reply.Success || reply.History.size() != seq + 1) {
        ++failures;
        return;
      }
      ++posted;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const std::string header_only = [] {
    wire::VectorSink sink;
    wire::StreamEncoder encoder(sink);
    EXPECT_TRUE(encoder.Encode(remote::Request{kSendMessage, 1}).ok());
    return servertest::Text(sink.bytes());
  }();
  struct Case {
    const char* name;
    std::string bytes;       // sent, then the client waits
    bool abort_after;        // then closes with a reset instead of waiting
    const char* log_reason;  // in the server's closing line
  };
  const std::vector<Case> cases = {
      {"garbage", "\x05hello world, this is no call\r\n", false, "unreadable call"},
      {"count over the limit", std::string("\xFB\x01\x00\x00\x00\x00", 6) + "xx", false,
       "exceeds the limit"},
      {"malformed count", std::string("\x80\x01", 2), false, "unreadable call"},
      {"half a message then silence", std::string("\x20\xFF\x80", 3), false, "timed out"},
      {"nothing at all", "", false, "timed out"},
      {"header without its body", header_only, false, "timed out"},
      {"killed in the middle of a call", header_only + "\x10\xFF", true, "connection closed"},
      {"header then the end of the stream", header_only, true, "unreadable body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = Connect();
    ASSERT_TRUE(bad->Send(c.bytes));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(bad->fd(), reinterpret_cast<sockaddr*>(&local), &length);
    const std::string peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    if (c.abort_after) {
      if (std::string(c.log_reason) == "unreadable body") {
        ::shutdown(bad->fd(), SHUT_WR);
      } else {
        bad->Abort();
      }
    } else {
      EXPECT_TRUE(bad->ClosedByPeer());
    }
    EXPECT_NE(log_.WaitFor({peer, "connection closed", c.log_reason}), "");
  }
  done = true;
  poster.join();
  EXPECT_EQ(failures, 0);
  // The history holds exactly the good client's posts, in order.
  auto reader = Connect();
  const std::vector<std::string> history = History(*reader);
  ASSERT_EQ(history.size(), static_cast<std::size_t>(posted.load()));
  for (std::size_t i = 0; i < history.size(); ++i)
    EXPECT_EQ(history[i], "good:" + std::to_string(i));
}

// At the connection limit the connection idle longest makes room for a newcomer; one busy with a
// call is never closed for that, and when all are busy the newcomer is refused.
TEST_F(ServerTest, AtTheLimitTheIdlestConnectionMakesRoomAndBusyOnesStay) {
  server::Limits limits;
  limits.max_connections = 2;
  StartServer(limits);
  auto first = Connect();
  auto second = Connect();
  EXPECT_TRUE(History(*first).empty());
  // The server counts a connection idle once it has written the reply, which the client may read
  // a moment before that.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(History(*second).empty());  // now the first is the one idle longest
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto third = Connect();
  EXPECT_TRUE(History(*third).empty());
  EXPECT_TRUE(first->ClosedByPeer());
  EXPECT_NE(log_.WaitFor({"connection closed: closed to make room for a new connection"}), "");
  EXPECT_TRUE(History(*second, 1).empty());

  // Both open connections start a call and leave it half sent: a newcomer is refused.
  const std::string half_call("\x20\xFF\x80", 3);
  ASSERT_TRUE(second->Send(half_call));
  ASSERT_TRUE(third->Send(half_call));
  ASSERT_NE(log_.WaitFor({"connection opened"}), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the bytes have been seen
  auto fourth = Connect();
  EXPECT_TRUE(fourth->ClosedByPeer());
  EXPECT_NE(log_.WaitFor({"connection refused: all 2 connections are busy with calls"}), "");
  // Once one of them has gone, a newcomer is served again.
  third.reset();
  ASSERT_NE(log_.WaitFor({"unreadable call: unexpected EOF"}), "");
  auto fifth = Connect();
  EXPECT_TRUE(History(*fifth).empty());
}

// A large message waits for the input budget while a stalled client holds most of it, and goes
// through once that client has been closed for not finishing its call in time.
TEST_F(ServerTest, ALargeCallWaitsForTheInputBudgetWhileAStalledOneHoldsIt) {
  server::Limits limits;
  limits.input_budget = 1 << 20;
  limits.call_timeout = std::chrono::seconds(2);
  StartServer(limits);
  auto stalled = Connect();
  // The count of a message of 1 MiB, and all but 8576 bytes of it.
  ASSERT_TRUE(stalled->Send(std::string("\xFD\x10\x00\x00", 4) + std::string(1040000, 'x')));
  // Held so far that a further 64 KiB read does not fit.
  ASSERT_TRUE(server_->WaitForStats(
      [](const server::ServerStats& stats) { return stats.input_bytes > (1 << 20) - 64 * 1024; }));
  // The waiting call's own time-out runs while it waits: it starts well after the stalled one.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto poster = Connect();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Post(*poster, 1, "big", std::string(60000, 'c')).size(), 1u);
  EXPECT_GT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  EXPECT_NE(log_.WaitFor({"timed out: a call did not arrive whole within 2 s"}), "");
}

TEST_F(ServerTest, LogsPeersAndReasonsButNeverMessageContents) {
  StartServer();
  auto client = Connect();
  Post(*client, 0, "SecretSender", "secret content 4711");
  chat::SendMessageReply reply;
  remote::Response header;
  ASSERT_TRUE(client
                  ->RoundTrip(kSendMessage, 1,
                              chat::SendMessageArgs{"SecretSender", std::string(70000, 'Q')}, reply,
                              header)
                  .ok());
  client.reset();
  ASSERT_NE(log_.WaitFor({"connection closed: closed by the client"}), "");
  EXPECT_NE(log_.WaitFor({"127.0.0.1:", "connection opened"}), "");
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("4711"), std::string::npos) << line;
    EXPECT_EQ(line.find("QQQ"), std::string::npos) << line;
  }
}

TEST_F(ServerTest, StopsCleanlyAndTheHistorySurvivesARestart) {
  const fs::path path =
      fs::temp_directory_path() / ("talkery-server-" + std::to_string(::getpid()));
  fs::remove(path);
  StartServer({}, path.string());
  auto idle = Connect();
  auto poster = Connect();
  Post(*poster, 0, "ann", "one");
  Post(*poster, 1, "bob", "two");
  server_->Stop();  // returns only once every connection is closed and the file is closed
  EXPECT_TRUE(idle->ClosedByPeer(std::chrono::seconds(1)));
  EXPECT_TRUE(poster->ClosedByPeer(std::chrono::seconds(1)));
  EXPECT_NE(log_.WaitFor({"connection closed: server is stopping"}, {}), "");
  EXPECT_NE(log_.WaitFor({"stopped"}, {}), "");
  EXPECT_EQ(RawClient::Connect(server_->port()), nullptr);  // no longer listening

  StartServer({}, path.string());
  auto again = Connect();
  EXPECT_EQ(History(*again), (std::vector<std::string>{"ann:one", "bob:two"}));
  EXPECT_EQ(Post(*again, 1, "ann", "three").size(), 3u);
  server_.reset();
  fs::remove(path);
}

}  // namespace
