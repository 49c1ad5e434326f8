// The call client against a scripted codec: numbering, completion, every way the reader stops.
#include "remote/call_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "call_client_test_support.h"
#include "chat/records.h"
#include "fake_call_codec.h"

namespace remote {
namespace {

using base::Error;
using testing::Await;
using testing::FakeCallCodec;
using testing::FakePeer;
using testing::Incoming;
using testing::ReplyWith;

constexpr char kPost[] = "ChatServer.SendMessage";

class CallClientTest : public ::testing::Test {
 protected:
  CallClientTest()
      : peer_(std::make_shared<FakePeer>()),
        client_(CallClient::StartWithCodec(std::make_unique<FakeCallCodec>(peer_))) {}

  // A call and its queue refer to each other while its completion waits in the queue; once the
  // client and its reader are gone, every queue a test left undrained is emptied.
  void TearDown() override {
    client_.reset();
    peer_->WaitUntilCodecGone();
    for (const auto& call : started_) {
      while (call->Done && call->Done->Poll()) {
      }
    }
  }

  std::shared_ptr<PendingCall> Track(std::shared_ptr<PendingCall> call) {
    started_.push_back(call);
    return call;
  }

  // Starts a post with its own queue of capacity 1.
  std::shared_ptr<PendingCall> Post(chat::SendMessageReply& reply,
                                    std::shared_ptr<CompletionQueue> done = nullptr) {
    if (!done) done = std::make_shared<CompletionQueue>(1);
    return Track(
        client_->StartCall(kPost, wire::ConstRef(args_), wire::Ref(reply), std::move(done)));
  }

  static std::shared_ptr<PendingCall> Completed(const std::shared_ptr<PendingCall>& call) {
    return Await(*call->Done);
  }

  chat::SendMessageArgs args_{"Anonymous", "hi"};
  std::shared_ptr<FakePeer> peer_;
  std::unique_ptr<CallClient> client_;
  std::vector<std::shared_ptr<PendingCall>> started_;
};

TEST_F(CallClientTest, NumbersCallsFromZeroAndAFailedWriteKeepsItsNumber) {
  chat::SendMessageReply replies[4];
  auto first = Post(replies[0]);
  peer_->FailNextWrite(Error::Failure("write tcp a->b: write: Broken pipe"));
  auto failed = Post(replies[1]);
  auto third = Post(replies[2]);

  // The failed call completes at once, with the write error unchanged.
  auto done = Completed(failed);
  ASSERT_EQ(done, failed);
  EXPECT_EQ(failed->Error.text(), "write tcp a->b: write: Broken pipe");

  const auto written = peer_->written();
  ASSERT_EQ(written.size(), 3u);
  for (std::uint64_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].header.Seq, i);
    EXPECT_EQ(written[i].header.ServiceMethod, kPost);
    EXPECT_EQ(written[i].args.value, &args_);
  }

  // The client carries on: the calls on either side of the failed one are answered normally.
  peer_->Send({Incoming::Header(2), Incoming::Body(ReplyWith("s", "third")), Incoming::Header(0),
               Incoming::Body(ReplyWith("s", "first"))});
  ASSERT_EQ(Completed(third), third);
  ASSERT_EQ(Completed(first), first);
  EXPECT_TRUE(first->Error.ok());
  EXPECT_TRUE(third->Error.ok());
  EXPECT_EQ(replies[0].History.at(0).Content, "first");
  EXPECT_EQ(replies[2].History.at(0).Content, "third");
  EXPECT_EQ(Post(replies[3])->ServiceMethod, kPost);
  EXPECT_EQ(peer_->written().back().header.Seq, 3u);
}

TEST_F(CallClientTest, CallAfterCloseCompletesAtOnceUnwritten) {
  EXPECT_TRUE(client_->Close().ok());
  chat::SendMessageReply reply;
  auto call = Post(reply);
  auto done = call->Done->Poll();  // already delivered: no waiting needed
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, call);
  EXPECT_TRUE(call->Error.Is(Error::Code::kShutdown));
  EXPECT_EQ(call->Error.text(), "connection is shut down");
  EXPECT_TRUE(peer_->written().empty());
}

TEST_F(CallClientTest, CloseTwiceClosesTheCodecOnce) {
  peer_->SetCloseResult(Error::Failure("close tcp a->b: close: Bad file descriptor"));
  EXPECT_EQ(client_->Close().text(), "close tcp a->b: close: Bad file descriptor");
  const Error second = client_->Close();
  EXPECT_TRUE(second.Is(Error::Code::kShutdown));
  EXPECT_EQ(second.text(), "connection is shut down");
  client_.reset();  // destroying a closed client closes nothing more
  EXPECT_EQ(peer_->close_count(), 1);
}

TEST_F(CallClientTest, DestroyingAnOpenClientClosesItAndFailsItsPendingCall) {
  chat::SendMessageReply reply;
  auto call = Post(reply);
  client_.reset();
  ASSERT_EQ(Completed(call), call);
  EXPECT_EQ(call->Error.text(), "use of closed network connection");
  EXPECT_EQ(peer_->close_count(), 1);
}

// How the reader stops, and what a pending call and every later call then get.
struct StopCase {
  const char* name;
  bool close_first;
  Error stop;  // what the read returns
  Error::Code pending_code;
  std::string pending_text;
};

// Test parameters print as their case name.
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class ReaderStopTest : public CallClientTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ReaderStopTest, FailsPendingCallsThenRefusesNewOnes) {
  const StopCase& c = GetParam();
  peer_->KeepReadingAfterClose();
  chat::SendMessageReply reply;
  auto call = Post(reply);
  if (c.close_first) {
    ASSERT_TRUE(client_->Close().ok());
  }
  peer_->Send({Incoming::Failure(c.stop)});

  ASSERT_EQ(Completed(call), call);
  EXPECT_EQ(call->Error.code(), c.pending_code);
  EXPECT_EQ(call->Error.text(), c.pending_text);
  EXPECT_TRUE(reply.History.empty());

  // The reader has stopped before it completed the call, so a new call is refused, unwritten.
  auto later = Post(reply);
  ASSERT_EQ(Completed(later), later);
  EXPECT_EQ(later->Error.text(), "connection is shut down");
  EXPECT_EQ(peer_->written().size(), 1u);
  // A Close after the reader stopped on its own still closes the codec, once.
  if (!c.close_first) {
    EXPECT_TRUE(client_->Close().ok());
  }
  EXPECT_EQ(peer_->close_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ReaderStopTest,
    ::testing::Values(StopCase{"PeerEndsCleanly", false, base::EndOfStream(),
                               Error::Code::kUnexpectedEndOfStream, "unexpected EOF"},
                      StopCase{"StreamEndsAfterClose", true, base::EndOfStream(),
                               Error::Code::kShutdown, "connection is shut down"},
                      StopCase{"PeerEndsInsideAMessage", false, base::UnexpectedEndOfStream(),
                               Error::Code::kUnexpectedEndOfStream, "unexpected EOF"},
                      StopCase{"ReadFails", false,
                               Error::Failure("read tcp a->b: read: Connection reset by peer"),
                               Error::Code::kFailure,
                               "read tcp a->b: read: Connection reset by peer"},
                      StopCase{"ReadFailsAfterClose", true,
                               Error::Failure("read tcp a->b: use of closed network connection"),
                               Error::Code::kFailure,
                               "read tcp a->b: use of closed network connection"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallClientTest, ReplyForUnknownNumberIsSkippedWithItsBody) {
  chat::SendMessageReply reply;
  auto call = Post(reply);
  peer_->Send({Incoming::Header(7), Incoming::Body(ReplyWith("stray", "stray")),
               Incoming::Header(0), Incoming::Body(ReplyWith("s", "mine"))});
  ASSERT_EQ(Completed(call), call);
  EXPECT_TRUE(call->Error.ok());
  ASSERT_EQ(reply.History.size(), 1u);
  EXPECT_EQ(reply.History[0].Content, "mine");
  EXPECT_EQ(peer_->skipped_bodies(), 1);
  EXPECT_EQ(call->Done->size(), 0u);  // completed exactly once
}

TEST_F(CallClientTest, ServerErrorIsDeliveredExactlyAndLeavesTheReplyAlone) {
  chat::SendMessageReply reply{true, {{"keep", "me"}}};
  auto failed = Post(reply);
  peer_->Send({Incoming::Header(0, "ChatServer: no such method \"x\""),
               Incoming::Body(ReplyWith("over", "written"))});
  ASSERT_EQ(Completed(failed), failed);
  EXPECT_TRUE(failed->Error.Is(Error::Code::kServer));
  EXPECT_EQ(failed->Error.text(), "ChatServer: no such method \"x\"");
  ASSERT_EQ(reply.History.size(), 1u);
  EXPECT_EQ(reply.History[0].Content, "me");
  EXPECT_EQ(peer_->skipped_bodies(), 1);

  // The client goes on, and the next reply's header starts out empty: no stale Error text.
  chat::SendMessageReply next_reply;
  auto next = Post(next_reply);
  peer_->Send({Incoming::Header(1), Incoming::Body(ReplyWith("s", "fine"))});
  ASSERT_EQ(Completed(next), next);
  EXPECT_TRUE(next->Error.ok());
  EXPECT_EQ(next_reply.History.at(0).Content, "fine");
  EXPECT_EQ(peer_->dirty_headers(), 0);
}

TEST_F(CallClientTest, CallWithoutReplyRecordSkipsTheBody) {
  auto done = std::make_shared<CompletionQueue>(1);
  auto call = Track(client_->StartCall(kPost, wire::ConstRef(args_), wire::ValueRef{}, done));
  peer_->Send({Incoming::Header(0), Incoming::Body(ReplyWith("s", "ignored"))});
  ASSERT_EQ(Completed(call), call);
  EXPECT_TRUE(call->Error.ok());
  EXPECT_EQ(peer_->skipped_bodies(), 1);
}

// A reply whose body cannot be read: what the answered call gets, what the other pending call
// gets, and that the reader has stopped.
struct BodyFailureCase {
  const char* name;
  std::uint64_t seq;         // the reply's number: 0 is the first call, 9 is nobody's
  std::string server_error;  // in the reply header
  Error failure;             // reading the body
  std::string first_text;    // what call 0 ends with
  std::string other_text;    // what call 1 ends with
};

// Test parameters print as their case name.
void PrintTo(const BodyFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class BodyFailureTest : public CallClientTest,
                        public ::testing::WithParamInterface<BodyFailureCase> {};

TEST_P(BodyFailureTest, CompletesEveryCallOnceWithItsText) {
  const BodyFailureCase& c = GetParam();
  chat::SendMessageReply replies[3];
  auto first = Post(replies[0]);
  auto other = Post(replies[1]);
  peer_->Send({Incoming::Header(c.seq, c.server_error), Incoming::Failure(c.failure)});
  ASSERT_EQ(Completed(first), first);
  ASSERT_EQ(Completed(other), other);
  EXPECT_EQ(first->Error.text(), c.first_text);
  EXPECT_EQ(other->Error.text(), c.other_text);
  EXPECT_EQ(Post(replies[2])->Error.text(), "connection is shut down");
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyFailureTest,
    ::testing::Values(BodyFailureCase{"BodyEndsCleanly", 0, "", base::EndOfStream(),
                                      "reading body EOF", "unexpected EOF"},
                      BodyFailureCase{"BodyDoesNotFit", 0, "",
                                      Error::Failure("wire: type mismatch"),
                                      "reading body wire: type mismatch", "wire: type mismatch"},
                      BodyFailureCase{"StrayBodyFails", 9, "", base::UnexpectedEndOfStream(),
                                      "reading error body: unexpected EOF",
                                      "reading error body: unexpected EOF"},
                      BodyFailureCase{"ServerErrorBodyFails", 0, "boom", base::EndOfStream(),
                                      "boom", "reading error body: EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallClientTest, CompletionQueues) {
  chat::SendMessageReply reply;
  // Without a queue the call gets its own of capacity 10.
  auto own = Track(client_->StartCall(kPost, wire::ConstRef(args_), wire::Ref(reply)));
  ASSERT_NE(own->Done, nullptr);
  EXPECT_EQ(own->Done->capacity(), 10u);

  // A queue that can hold nothing is refused: not numbered, not written, not delivered.
  auto unbuffered = std::make_shared<CompletionQueue>(0);
  auto refused =
      Track(client_->StartCall(kPost, wire::ConstRef(args_), wire::Ref(reply), unbuffered));
  EXPECT_EQ(refused->Error.text(), "remote: done channel is unbuffered");
  EXPECT_EQ(refused->Done, unbuffered);
  EXPECT_EQ(peer_->written().size(), 1u);

  // Two calls share a queue of capacity 1 that nobody drains: the second completion is dropped.
  auto shared_queue = std::make_shared<CompletionQueue>(1);
  chat::SendMessageReply a_reply, b_reply, c_reply;
  auto a = Post(a_reply, shared_queue);
  auto b = Post(b_reply, shared_queue);
  auto c = Post(c_reply);
  EXPECT_EQ(peer_->written().back().header.Seq, 3u);  // the refused call used no number
  peer_->Send({Incoming::Header(0), Incoming::Body(), Incoming::Header(1, "a failed"),
               Incoming::Body(), Incoming::Header(2, "b failed"), Incoming::Body(),
               Incoming::Header(3), Incoming::Body()});
  ASSERT_EQ(Completed(c), c);  // replies are handled in order: a and b are done by now
  ASSERT_EQ(Completed(own), own);
  EXPECT_EQ(shared_queue->size(), 1u);
  EXPECT_EQ(shared_queue->Poll(), a);
  EXPECT_EQ(a->Error.text(), "a failed");
  EXPECT_EQ(b->Error.text(), "b failed");  // set, though nobody was told
}

TEST_F(CallClientTest, CallWaitsForItsOwnReply) {
  // The peer answers each call as soon as it is written, on another thread.
  std::vector<std::thread> answers;
  peer_->OnWrite([&](const testing::Written& call) {
    const std::uint64_t seq = call.header.Seq;
    answers.emplace_back([peer = peer_, seq] {
      if (seq == 0) {
        peer->Send({Incoming::Header(0), Incoming::Body(ReplyWith("Anonymous", "hi"))});
      } else {
        peer->Send({Incoming::Header(seq, "rejected"), Incoming::Body()});
      }
    });
  });
  chat::SendMessageReply reply;
  EXPECT_TRUE(client_->Call(kPost, args_, reply).ok());
  EXPECT_TRUE(reply.Success);
  ASSERT_EQ(reply.History.size(), 1u);
  EXPECT_EQ(reply.History[0], (chat::Message{"Anonymous", "hi"}));
  EXPECT_EQ(client_->Call(kPost, args_, reply).text(), "rejected");
  for (auto& t : answers)
    t.join();
}

}  // namespace
}  // namespace remote
