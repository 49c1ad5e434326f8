// Connection: one client's conversation, served from the event loop.
//
// A connection reads what arrives, cuts it into whole messages (InputBuffer) and decodes each call
// (a Request header, then the method's argument record) from memory with its own stream decoder.
// Calls are answered in the order they arrive, each with a Response header carrying the call's
// ServiceMethod and Seq, then the reply record; pipelined calls that arrived together are answered
// in one write. A history reply is written from the shared encoded bytes of the history version
// (HistoryVersion), never copied per connection. Every handler of a connection runs on the one
// thread of its event loop.
//
// Time-outs: a connection with no call started is closed after the idle time-out; a call not
// received whole, or a reply not taken whole, within the call time-out ends the connection and
// gives its share of the budgets back. A failed allocation ends only the connection concerned.
#ifndef TALKERY_SERVER_CONNECTION_H_
#define TALKERY_SERVER_CONNECTION_H_

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/records.h"
#include "remote/call_headers.h"
#include "server/byte_budget.h"
#include "server/chat_history.h"
#include "server/input_buffer.h"
#include "server/limits.h"
#include "server/logger.h"
#include "wire/byte_io.h"
#include "wire/decoder_limits.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"

namespace server {

class Connection;

// The open connections: how many, which of them are idle (no call started, no reply pending),
// oldest idle first, and every one of them for a stop. Thread-safe.
class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(std::size_t limit) : limit_(limit) {}

  enum class Admission { kAdmitted, kRefused };
  // Admits `connection` (not yet started). At the limit, the connection idle longest is marked
  // evicted and returned in `evicted` (to be closed by the caller), and `connection` takes its
  // place; when none is idle, `connection` is refused.
  Admission Admit(const std::shared_ptr<Connection>& connection,
                  std::shared_ptr<Connection>& evicted);
  // Moves `connection` in or out of the idle list. Returns false when it has been evicted.
  bool SetIdle(Connection& connection, bool idle);
  // Forgets a closed connection.
  void Remove(Connection& connection);
  // Every connection still registered.
  std::vector<std::shared_ptr<Connection>> All();
  std::size_t open() const;
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;                      // guarded by mutex_: registered and not evicted
  std::list<Connection*> idle_;               // guarded by mutex_: oldest first
  std::list<std::weak_ptr<Connection>> all_;  // guarded by mutex_
};

// What every connection shares.
struct ServerShared {
  ServerShared(const Limits& limits, std::size_t connection_limit, Logger& log,
               ChatHistory& history)
      : limits(limits),
        decoder_limits(CallDecoderLimits(limits)),
        log(log),
        history(history),
        replies(limits.reply_budget),
        input(limits.input_budget),
        registry(connection_limit) {}

  const Limits limits;
  const wire::DecoderLimits decoder_limits;
  Logger& log;
  ChatHistory& history;
  ByteBudget replies;
  ByteBudget input;
  ConnectionRegistry registry;
  LogLimiter refusals;  // posts refused, unknown methods, connections refused
  std::atomic<bool> stopping{false};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // `socket` belongs to an event loop run by one thread; `shared` must outlive the connection.
  Connection(ServerShared& shared, asio::ip::tcp::socket socket, std::string peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& peer() const { return peer_; }

  // Each of these posts to the connection's loop; safe from any thread.
  void Start();
  // Closes it to make room for a newcomer (it was idle longest).
  void Evict();
  // The server is stopping: calls that have arrived whole are answered, replies finish within
  // the stop grace, then the connection closes.
  void BeginStop();

 private:
  friend class ConnectionRegistry;
  enum class Phase : std::uint8_t { kHeader, kBody };
  enum class Waiting : std::uint8_t { kNothing, kReplyBudget, kInputBudget };
  enum class Pending : std::uint8_t { kNone, kHistory, kPost };

  // Appends what the connection's encoder writes, and remembers where the last message began.
  class OutSink final : public wire::ByteSink {
   public:
    explicit OutSink(std::vector<std::uint8_t>& out) : out_(out) {}
    wire::IoResult Write(std::span<const std::uint8_t> bytes) override;
    std::size_t last_start() const { return last_start_; }

   private:
    std::vector<std::uint8_t>& out_;
    std::size_t last_start_ = 0;
  };

  struct Part {
    SharedBytes shared;  // when set, these bytes; otherwise out_[begin, end)
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  template <typename Handler>
  void Guarded(Handler&& handler);
  void Close(const std::string& reason);

  // After every event: settles the input charge, the idle state, reading and the timer, and
  // closes the connection when it is done.
  void After();
  void ArmRead();
  void OnReadable(const std::error_code& error);
  void OnEnd();
  // Answers the calls that have arrived whole and writes the replies.
  void Pump();
  // Answers a round of calls into the reply buffers.
  void Answer();
  bool HandleValue();
  void AnswerHistory();
  void AnswerPost();
  // Hands the pending post to the history; its outcome comes back to this loop in OnPosted.
  // `once_more` marks the try made right after the connection began to wait for the budget.
  void SubmitPost(bool once_more);
  void OnPosted(base::Result<std::optional<ReplyHold>> posted, bool once_more);
  // Answers the post with its outcome; only between writes.
  void FinishPost();
  template <typename Body>
  void AddLocalReply(const remote::Response& response, const Body& body);
  void AddSharedReply(const remote::Response& response, ReplyHold hold);
  // Writes the replies gathered; returns whether that finished at once (else a write is pending).
  bool StartWrite();
  void EndWrite();
  void OnWritten(const std::error_code& error);
  void WaitFor(ByteBudget& budget, Waiting what);
  void OnBudget();
  bool AdjustInputCharge(std::size_t want);
  bool Idle() const;
  void UpdateIdle();
  void MaybeFinish();
  Clock::time_point Deadline(std::string* reason) const;
  void ArmTimer();
  void OnTimer(std::uint64_t generation, const std::error_code& error);
  std::string CallName() const;
  void LogCall(const std::string& text);
  remote::Response ResponseFor() const;

  ServerShared& shared_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  const std::string peer_;

  InputBuffer in_;
  std::unique_ptr<wire::StreamDecoder> decoder_;  // made with the first call
  std::vector<std::uint8_t> out_;                 // this connection's own reply bytes
  OutSink out_sink_{out_};
  std::unique_ptr<wire::StreamEncoder> encoder_;  // made with the first reply
  bool history_definitions_sent_ = false;
  bool post_definitions_sent_ = false;

  Phase phase_ = Phase::kHeader;
  remote::Request request_;  // the call being received or answered
  Pending pending_ = Pending::kNone;
  chat::Message pending_post_;
  bool post_in_flight_ = false;  // the history has the pending post and has not answered yet
  std::optional<base::Result<std::optional<ReplyHold>>> post_outcome_;  // stored or failed
  Waiting waiting_ = Waiting::kNothing;
  ByteBudget::WaiterId waiter_ = 0;
  std::size_t input_charged_ = 0;

  std::vector<Part> parts_;
  std::size_t local_mark_ = 0;
  std::vector<ReplyHold> holds_;
  std::size_t shared_bytes_ = 0;  // of the replies in parts_
  bool writing_ = false;
  bool reading_ = false;
  bool peer_ended_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool started_ = false;
  bool listed_idle_ = true;  // as the registry last heard it

  Clock::time_point idle_since_;
  Clock::time_point call_started_;
  Clock::time_point reply_started_;
  Clock::time_point stop_deadline_ = Clock::time_point::max();
  Clock::time_point timer_expiry_ = Clock::time_point::max();
  std::uint64_t timer_generation_ = 0;
  bool timer_armed_ = false;

  // Guarded by the registry's mutex.
  bool registered_ = false;
  bool evicted_ = false;
  bool in_idle_list_ = false;
  std::list<Connection*>::iterator idle_position_;
  std::list<std::weak_ptr<Connection>>::iterator all_position_;
};

}  // namespace server

#endif  // TALKERY_SERVER_CONNECTION_H_
