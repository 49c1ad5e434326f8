// The call framing on a real loopback connection: the exact bytes of calls, replies paired and
// decoded, and whatever a misbehaving peer does.
#include "remote/stream_call_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/system_message.h"
#include "call_client_test_support.h"
#include "chat/records.h"
#include "loopback_peer.h"
#include "remote/call_client.h"
#include "remote/call_headers.h"
#include "remote/socket_ops.h"
#include "remote/tcp_dial.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"

namespace remote {
namespace {

using testing::Await;
using testing::LoopbackPort;
using testing::Socket;
using testing::SocketSink;
using Bytes = std::vector<std::uint8_t>;

Bytes Hex(const std::string& text) {
  std::istringstream in(text);
  Bytes bytes;
  unsigned value = 0;
  while (in >> std::hex >> value)
    bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// The first call of a connection: "ChatServer.GetHistory", Seq 0, an empty GetHistoryArgs.
const Bytes kFirstCall = Hex(
    "2E 7F 03 01 01 07 52 65 71 75 65 73 74 01 FF 80 00 01 02 01 0D 53 65 72 76 69 63 65 4D 65 74 "
    "68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00 1A FF 80 01 15 43 68 61 74 53 65 72 76 65 72 "
    "2E 47 65 74 48 69 73 74 6F 72 79 00 1A FF 81 03 01 01 0E 47 65 74 48 69 73 74 6F 72 79 41 72 "
    "67 73 01 FF 82 00 00 00 03 FF 82 00");

// The first post: "ChatServer.SendMessage", Seq 1, Sender "Anonymous", Content "hi".
const Bytes kFirstPost = Hex(
    "1D FF 80 01 16 43 68 61 74 53 65 72 76 65 72 2E 53 65 6E 64 4D 65 73 73 61 67 65 01 01 00 "
    "34 FF 83 03 01 01 0F 53 65 6E 64 4D 65 73 73 61 67 65 41 72 67 73 01 FF 84 00 01 02 01 06 53 "
    "65 6E 64 65 72 01 0C 00 01 07 43 6F 6E 74 65 6E 74 01 0C 00 00 00 "
    "12 FF 84 01 09 41 6E 6F 6E 79 6D 6F 75 73 01 02 68 69 00");

// A connection that also records the size of every write it passes on.
class CountingConnection final : public Connection {
 public:
  explicit CountingConnection(std::unique_ptr<Connection> inner) : inner_(std::move(inner)) {}
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    {
      std::lock_guard lock(mutex_);
      sizes_.push_back(bytes.size());
    }
    return inner_->Write(bytes);
  }
  wire::IoResult Read(std::span<std::uint8_t> bytes) override { return inner_->Read(bytes); }
  base::Error Close() override { return inner_->Close(); }

  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  std::unique_ptr<Connection> inner_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> sizes_;
};

// A call client over a real connection to a loopback listener, and the peer's end of it.
struct Session {
  std::unique_ptr<CallClient> client;
  CountingConnection* connection = nullptr;  // owned by the client's codec
  Socket peer;
  std::string local_address, remote_address;

  static Session Open(const LoopbackPort& listener, wire::TypeRegistry& registry) {
    Session session;
    auto dialed = DialTcp("tcp", listener.text());
    if (!dialed.ok()) return session;
    session.local_address = (*dialed)->local_address();
    session.remote_address = (*dialed)->remote_address();
    auto counting = std::make_unique<CountingConnection>(std::move(dialed).value());
    session.connection = counting.get();
    session.client = CallClient::StartWithCodec(
        std::make_unique<StreamCallCodec>(std::move(counting), registry));
    session.peer = listener.Accept();
    return session;
  }
  bool ok() const { return client && peer.valid(); }
};

std::shared_ptr<PendingCall> Start(CallClient& client, std::string_view method,
                                   wire::ConstValueRef args, wire::ValueRef reply) {
  return client.StartCall(method, args, reply, std::make_shared<CompletionQueue>(1));
}

TEST(StreamCallCodecTest, FirstCallsOfAConnectionAreExactlyTheKnownBytes) {
  LoopbackPort listener;
  ASSERT_TRUE(listener.ok());
  wire::TypeRegistry registry;  // numbering starts afresh: Request 64, GetHistoryArgs 65, ...
  Session session = Session::Open(listener, registry);
  ASSERT_TRUE(session.ok());

  const chat::GetHistoryArgs history_args;
  chat::GetHistoryReply history_reply;
  auto first = Start(*session.client, "ChatServer.GetHistory", wire::ConstRef(history_args),
                     wire::Ref(history_reply));
  EXPECT_TRUE(first->Error.ok());
  EXPECT_EQ(session.peer.Receive(kFirstCall.size()), kFirstCall);
  EXPECT_TRUE(session.peer.Quiet(50));
  EXPECT_EQ(session.connection->sizes(), std::vector<std::size_t>{105});

  const chat::SendMessageArgs post{"Anonymous", "hi"};
  chat::SendMessageReply post_reply[2];
  auto second = Start(*session.client, "ChatServer.SendMessage", wire::ConstRef(post),
                      wire::Ref(post_reply[0]));
  EXPECT_EQ(session.peer.Receive(kFirstPost.size()), kFirstPost);
  EXPECT_EQ(session.connection->sizes(), (std::vector<std::size_t>{105, 102}));

  // Later calls carry only their two value messages.
  auto third = Start(*session.client, "ChatServer.SendMessage", wire::ConstRef(post),
                     wire::Ref(post_reply[1]));
  const Bytes later = session.peer.Receive(49);
  ASSERT_EQ(later.size(), 49u);
  EXPECT_EQ(Bytes(later.begin() + 27, later.begin() + 30), Hex("01 02 00"));
  EXPECT_EQ(Bytes(later.begin() + 30, later.end()), Bytes(kFirstPost.end() - 19, kFirstPost.end()));
  EXPECT_TRUE(session.peer.Quiet(50));

  // Closing fails the three pending calls with the closed connection's read error.
  EXPECT_TRUE(session.client->Close().ok());
  for (const auto& call : {first, second, third}) {
    ASSERT_EQ(Await(*call->Done), call);
    EXPECT_EQ(call->Error.text(), "read tcp " + session.local_address + "->" +
                                      session.remote_address +
                                      ": use of closed network connection");
  }

  // A new connection announces everything again, under the same numbers.
  Session again = Session::Open(listener, registry);
  ASSERT_TRUE(again.ok());
  auto renewed = Start(*again.client, "ChatServer.GetHistory", wire::ConstRef(history_args),
                       wire::Ref(history_reply));
  EXPECT_EQ(again.peer.Receive(kFirstCall.size()), kFirstCall);
  EXPECT_TRUE(again.client->Close().ok());
  ASSERT_EQ(Await(*renewed->Done), renewed);
}

// The peer's side: reads nothing, answers with values encoded in its own numbering.
class ReplyWriter {
 public:
  explicit ReplyWriter(const Socket& peer) : sink_(peer), encoder_(sink_, registry_) {}

  // A reply header alone, without the body that must follow it.
  void Header(std::uint64_t seq) {
    ASSERT_TRUE(encoder_.Encode(remote::Response{"ChatServer.GetHistory", seq, ""}).ok());
  }

  template <typename Body>
  void Reply(std::uint64_t seq, const Body& body, std::string error = "") {
    const remote::Response header{"ChatServer.GetHistory", seq, std::move(error)};
    ASSERT_TRUE(encoder_.Encode(header).ok());
    ASSERT_TRUE(encoder_.Encode(body).ok());
  }

 private:
  wire::TypeRegistry registry_;
  SocketSink sink_;
  wire::StreamEncoder encoder_;
};

TEST(StreamCallCodecTest, RepliesArePairedByNumberAndDecodedIntoTheirRecords) {
  LoopbackPort listener;
  ASSERT_TRUE(listener.ok());
  Session session = Session::Open(listener, wire::TypeRegistry::Global());
  ASSERT_TRUE(session.ok());
  ReplyWriter server(session.peer);
  const chat::GetHistoryArgs args;
  chat::GetHistoryReply replies[4];
  std::vector<std::shared_ptr<PendingCall>> calls;
  for (auto& reply : replies) {
    calls.push_back(
        Start(*session.client, "ChatServer.GetHistory", wire::ConstRef(args), wire::Ref(reply)));
  }
  // Out of order; call 0's header has no Seq on the wire; call 2 fails on the server, whose body
  // is of another type and is skipped; the reply for 9 belongs to nobody.
  server.Reply(3, chat::GetHistoryReply{{{"c", "three"}}});
  server.Reply(9, chat::SendMessageReply{true, {{"x", "nobody's"}}});
  server.Reply(0, chat::GetHistoryReply{{{"a", "zero"}, {"b", "more"}}});
  server.Reply(2, chat::SendMessageArgs{}, "ChatServer: history unavailable");
  server.Reply(1, chat::GetHistoryReply{});
  for (const auto& call : calls)
    ASSERT_EQ(Await(*call->Done), call);

  EXPECT_TRUE(calls[0]->Error.ok());
  EXPECT_EQ(replies[0].History, (std::vector<chat::Message>{{"a", "zero"}, {"b", "more"}}));
  EXPECT_TRUE(calls[1]->Error.ok());
  EXPECT_TRUE(replies[1].History.empty());
  EXPECT_EQ(calls[2]->Error.text(), "ChatServer: history unavailable");
  EXPECT_TRUE(calls[2]->Error.Is(base::Error::Code::kServer));
  EXPECT_TRUE(replies[2].History.empty());
  EXPECT_TRUE(calls[3]->Error.ok());
  EXPECT_EQ(replies[3].History, (std::vector<chat::Message>{{"c", "three"}}));

  // The connection is still in order: one more call and answer.
  chat::GetHistoryReply last;
  auto more =
      Start(*session.client, "ChatServer.GetHistory", wire::ConstRef(args), wire::Ref(last));
  server.Reply(4, chat::GetHistoryReply{{{"d", "four"}}});
  ASSERT_EQ(Await(*more->Done), more);
  EXPECT_TRUE(more->Error.ok());
  EXPECT_EQ(last.History.size(), 1u);
  EXPECT_TRUE(session.client->Close().ok());
}

// Whatever the peer sends or does, the pending call completes once, with an error, and later
// calls are refused.
struct PeerCase {
  const char* name;
  std::string bytes;  // sent first, in hexadecimal
  enum class Then { kEnd, kReset, kSilence, kAnswerHeaderThenEnd } then;
  std::string expected;  // the call's error; "read:" + cause for read errors, empty: any error
};

// Test parameters print as their case name.
void PrintTo(const PeerCase& c, std::ostream* os) {
  *os << c.name;
}

// What a read reports when the peer resets the connection, on this platform.
std::string ResetCause() {
  return std::string(socket_ops::kReadCall) + ": " +
         socket_ops::Message(testing::peer_platform::kConnectionReset);
}

class MisbehavingPeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(MisbehavingPeerTest, PendingCallFailsOnceAndTheClientShutsDown) {
  const PeerCase& c = GetParam();
  LoopbackPort listener;
  ASSERT_TRUE(listener.ok());
  Session session = Session::Open(listener, wire::TypeRegistry::Global());
  ASSERT_TRUE(session.ok());
  const chat::GetHistoryArgs args;
  chat::GetHistoryReply reply;
  auto call =
      Start(*session.client, "ChatServer.GetHistory", wire::ConstRef(args), wire::Ref(reply));
  ASSERT_TRUE(session.peer.SendAll(Hex(c.bytes)));
  switch (c.then) {
    case PeerCase::Then::kEnd:
      session.peer.Drain();  // unread bytes would turn the orderly end into a reset
      session.peer.Reset();
      break;
    case PeerCase::Then::kReset:
      session.peer.Abort();
      break;
    case PeerCase::Then::kSilence:
      // The call waits as long as the peer stays silent; only closing ends it.
      EXPECT_EQ(Await(*call->Done, std::chrono::milliseconds(200)), nullptr);
      EXPECT_TRUE(session.client->Close().ok());
      break;
    case PeerCase::Then::kAnswerHeaderThenEnd: {
      ReplyWriter server(session.peer);
      server.Header(0);
      session.peer.Drain();
      session.peer.Reset();
      break;
    }
  }
  ASSERT_EQ(Await(*call->Done), call);
  const std::string prefix =
      "read tcp " + session.local_address + "->" + session.remote_address + ": ";
  if (c.expected.empty()) {
    EXPECT_FALSE(call->Error.ok());  // the decoder's own text
  } else if (c.expected.rfind("read:", 0) == 0) {
    const bool bare_reset = c.then == PeerCase::Then::kReset && c.bytes.empty();
    if (!(testing::peer_platform::kBareResetMayReadAsEnd && bare_reset &&
          call->Error.text() == "unexpected EOF")) {
      EXPECT_EQ(call->Error.text(), prefix + c.expected.substr(5));
    }
  } else {
    EXPECT_EQ(call->Error.text(), c.expected);
  }
  EXPECT_FALSE(call->Done->Poll().has_value());  // exactly once

  auto later =
      Start(*session.client, "ChatServer.GetHistory", wire::ConstRef(args), wire::Ref(reply));
  ASSERT_EQ(Await(*later->Done), later);
  EXPECT_EQ(later->Error.text(), "connection is shut down");
  (void)session.client->Close();  // the connection is gone already: closing has nothing to report
}

INSTANTIATE_TEST_SUITE_P(
    Peers, MisbehavingPeerTest,
    ::testing::Values(
        PeerCase{"ClosesWithoutAnswer", "", PeerCase::Then::kEnd, "unexpected EOF"},
        PeerCase{"ClosesInsideAMessage", "2E 7F 03 01", PeerCase::Then::kEnd, "unexpected EOF"},
        PeerCase{"ClosesAfterADefinition",
                 "2E 7F 03 01 01 07 52 65 71 75 65 73 74 01 FF 80 00 01 02 01 0D 53 65 72 76 69 63 "
                 "65 4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00",
                 PeerCase::Then::kEnd, "unexpected EOF"},
        PeerCase{"Resets", "", PeerCase::Then::kReset, "read:" + ResetCause()},
        PeerCase{"StaysSilent", "", PeerCase::Then::kSilence,
                 "read:use of closed network connection"},
        PeerCase{"SendsGarbage", "05 FF FF FF FF FF 13 37 00 00", PeerCase::Then::kEnd, ""},
        PeerCase{"ClaimsAHugeMessage", "F8 7F FF FF FF FF FF FF FF 01 02", PeerCase::Then::kEnd,
                 ""},
        PeerCase{"UnknownTypeNumber", "03 FF A0 00", PeerCase::Then::kEnd, ""},
        PeerCase{"AnswersWithoutBody", "", PeerCase::Then::kAnswerHeaderThenEnd,
                 "reading body EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamCallCodecTest, FailedWriteIsRepeatedByEveryLaterWrite) {
  LoopbackPort listener;
  ASSERT_TRUE(listener.ok());
  auto dialed = DialTcp("tcp", listener.text());
  ASSERT_TRUE(dialed.ok());
  Socket peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  StreamCallCodec codec(std::move(dialed).value());
  peer.Abort();
  const chat::SendMessageArgs big{"Anonymous", std::string(64 * 1024, 'x')};
  base::Error first;
  remote::Request header{"ChatServer.SendMessage", 0};
  for (int i = 0; i < 100 && first.ok(); ++i) {
    header.Seq = static_cast<std::uint64_t>(i);
    first = codec.WriteRequest(header, wire::ConstRef(big));
  }
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.text().rfind("write tcp ", 0), 0u) << first.text();
  const chat::GetHistoryArgs small;
  EXPECT_EQ(codec.WriteRequest(header, wire::ConstRef(small)).text(), first.text());
  EXPECT_TRUE(codec.Close().ok());
}

}  // namespace
}  // namespace remote
