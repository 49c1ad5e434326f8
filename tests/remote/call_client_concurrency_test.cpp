// The call client under concurrent callers, out-of-order replies and Close racing the reader.
// Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "call_client_test_support.h"
#include "chat/records.h"
#include "fake_call_codec.h"
#include "remote/call_client.h"

namespace remote {
namespace {

using testing::Await;
using testing::FakeCallCodec;
using testing::FakePeer;
using testing::Incoming;
using testing::ReplyWith;

constexpr char kPost[] = "ChatServer.SendMessage";

// A call as the server received it: its number and a copy of its argument.
struct Received {
  std::uint64_t seq = 0;
  chat::SendMessageArgs args;
};

// Plays a server that answers every call by echoing its argument, holding calls back and
// answering them in shuffled batches so replies come in any order.
class EchoServer {
 public:
  explicit EchoServer(std::shared_ptr<FakePeer> peer, unsigned seed)
      : peer_(std::move(peer)), random_(seed) {
    peer_->OnWrite([this](const testing::Written& call) {
      inbox_.Put(
          Received{call.header.Seq, *static_cast<const chat::SendMessageArgs*>(call.args.value)});
    });
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    inbox_.Put(Received{kStop, {}});
    thread_.join();
  }

 private:
  static constexpr std::uint64_t kStop = ~std::uint64_t{0};

  void Run() {
    std::vector<Received> batch;
    for (;;) {
      Received first = inbox_.Take();
      if (first.seq == kStop) return;
      batch.push_back(std::move(first));
      while (auto more = inbox_.Poll()) {
        if (more->seq == kStop) return;
        batch.push_back(std::move(*more));
      }
      std::shuffle(batch.begin(), batch.end(), random_);
      for (const Received& call : batch) {
        peer_->Send({Incoming::Header(call.seq),
                     Incoming::Body(ReplyWith(call.args.Sender, call.args.Content))});
      }
      batch.clear();
    }
  }

  std::shared_ptr<FakePeer> peer_;
  std::mt19937 random_;
  base::BoundedQueue<Received> inbox_{1 << 16};
  std::thread thread_;
};

TEST(CallClientConcurrencyTest, ConcurrentCallersEachGetTheirOwnReply) {
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 300;
  for (unsigned round = 0; round < 5; ++round) {
    auto peer = std::make_shared<FakePeer>();
    auto client = CallClient::StartWithCodec(std::make_unique<FakeCallCodec>(peer));
    EchoServer server(peer, round);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCallsPerThread; ++i) {
          chat::SendMessageArgs args{"caller " + std::to_string(t), std::to_string(i)};
          chat::SendMessageReply reply;
          const base::Error error = client->Call(kPost, args, reply);
          const bool mine = error.ok() && reply.History.size() == 1 &&
                            reply.History[0] == chat::Message{args.Sender, args.Content};
          if (!mine) ++mismatches;
        }
      });
    }
    for (auto& caller : callers)
      caller.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(peer->overlapping_writes(), 0);
    EXPECT_EQ(peer->written().size(), std::size_t{kThreads * kCallsPerThread});
    EXPECT_TRUE(client->Close().ok());
    client.reset();
  }
}

// Callers keep starting calls while the server answers some of them and Close comes at a random
// moment. Every call must complete exactly once, with success or an error, and nothing may hang.
TEST(CallClientConcurrencyTest, CloseRacingTheReaderCompletesEveryCallOnce) {
  constexpr int kThreads = 3;
  constexpr int kCallsPerThread = 20;
  std::mt19937 random(7);
  for (int round = 0; round < 150; ++round) {
    auto peer = std::make_shared<FakePeer>();
    auto client = CallClient::StartWithCodec(std::make_unique<FakeCallCodec>(peer));
    std::atomic<int> answered{0};
    peer->OnWrite([&](const testing::Written& call) {
      if (call.header.Seq % 2 == 0) {
        peer->Send({Incoming::Header(call.header.Seq), Incoming::Body()});
        ++answered;
      }
    });
    std::atomic<int> lost{0};
    std::atomic<int> duplicated{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&] {
        std::vector<std::shared_ptr<PendingCall>> calls;
        chat::SendMessageArgs args{"a", "b"};
        std::vector<chat::SendMessageReply> replies(kCallsPerThread);
        for (int i = 0; i < kCallsPerThread; ++i) {
          calls.push_back(client->StartCall(kPost, wire::ConstRef(args), wire::Ref(replies[i])));
        }
        for (const auto& call : calls) {
          if (Await(*call->Done) != call) ++lost;
          if (call->Done->Poll().has_value()) ++duplicated;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    const base::Error closed = client->Close();
    for (auto& caller : callers)
      caller.join();
    EXPECT_TRUE(closed.ok());
    EXPECT_EQ(lost.load(), 0) << "round " << round;
    EXPECT_EQ(duplicated.load(), 0) << "round " << round;
    peer->OnWrite(nullptr);
    client.reset();  // the reader may still be running: it owns what it needs
  }
}

}  // namespace
}  // namespace remote
