// CallClient::Connect end to end: refusal texts and timing, and a whole call on port 8080 in a
// network of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/system_message.h"
#include "call_client_test_support.h"
#include "chat/records.h"
#include "loopback_peer.h"
#include "remote/call_client.h"
#include "remote/call_headers.h"
#include "remote/tcp_resolve.h"
#include "tests/support/network_namespace.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;
using testing::LoopbackPort;
using testing::Socket;

TEST(ConnectTest, ClosedLoopbackPortIsRefusedAtOnce) {
  LoopbackPort closed(AF_INET, /*listening=*/false);
  ASSERT_TRUE(closed.ok());
  const auto start = Clock::now();
  auto client = CallClient::Connect("tcp", closed.text());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().text(),
            "dial tcp " + closed.text() + ": connect: " + base::SystemMessage(ECONNREFUSED));
}

// Runs `body` on a thread that lives in a network of its own (where port 8080 is free).
template <typename Body>
void InOwnNetwork(Body body) {
  std::string failure;
  std::thread([&] {
    failure = test_support::EnterOwnNetwork();
    if (failure.empty()) body();
  }).join();
  if (!failure.empty()) GTEST_SKIP() << "no network namespace: " << failure;
}

TEST(ConnectTest, LocalhostPort8080) {
  InOwnNetwork([] {
    // Nobody listens: refused at once, naming the resolver's first address for localhost.
    auto resolved = ResolveTcp("tcp", "localhost:8080");
    ASSERT_TRUE(resolved.ok()) << resolved.error().text();
    const auto start = Clock::now();
    auto refused = CallClient::Connect("tcp", "localhost:8080");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "dial tcp " + resolved->front().ToText() +
                                          ": connect: " + base::SystemMessage(ECONNREFUSED));

    // A server listens: one whole call, answered by a peer speaking the wire encoding.
    LoopbackPort listener(resolved->front().family(), true, 16, 8080);
    ASSERT_TRUE(listener.ok());
    auto client = CallClient::Connect("tcp", "localhost:8080");
    ASSERT_TRUE(client.ok()) << client.error().text();
    Socket peer = listener.Accept();
    ASSERT_TRUE(peer.valid());
    std::thread server([&] {
      wire::TypeRegistry registry;
      testing::SocketReader source(peer);
      testing::SocketSink sink(peer);
      wire::StreamDecoder decoder(source, registry);
      wire::StreamEncoder encoder(sink, registry);
      remote::Request request;
      chat::GetHistoryArgs args;
      if (!decoder.Decode(request).ok() || !decoder.Decode(args).ok()) return;
      const remote::Response header{request.ServiceMethod, request.Seq, ""};
      if (!encoder.Encode(header).ok()) return;
      (void)encoder.Encode(chat::GetHistoryReply{{{"Server", "welcome"}}});
    });
    chat::GetHistoryReply reply;
    const base::Error error =
        (*client)->Call("ChatServer.GetHistory", chat::GetHistoryArgs{}, reply);
    server.join();
    EXPECT_TRUE(error.ok()) << error.text();
    EXPECT_EQ(reply.History, (std::vector<chat::Message>{{"Server", "welcome"}}));
    EXPECT_TRUE((*client)->Close().ok());
  });
}

}  // namespace
}  // namespace remote
