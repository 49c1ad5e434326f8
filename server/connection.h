// Connection: one client's conversation, served from the event loop.
//
// The connection moves bytes and time; each decision is made by a part of its own:
//   InputBuffer         cuts what arrives into whole messages;
//   CallDispatcher      reads each call and says what it asks for;
//   ReplyWriter         gathers the replies of a round for one write;
//   ByteBudget          holds large input and replies within the server's budgets;
//   ConnectionTimeouts  says when the connection has taken too long;
//   ConnectionRegistry  knows whether it is idle, to make room at the connection limit.
//
// The loop: read what the socket has; answer the calls that are whole, in order, at most a round
// at a time (waiting where a budget has no room yet); write the round's replies in one gather
// write; repeat. Every handler of a connection runs on the one thread of its event loop. A failed
// allocation ends only the connection concerned. An idle connection holds at most a few KiB of
// its own: buffers grown for a large message are given back once it has been answered, and
// whatever it holds beyond its small allowance is charged to a budget.
#ifndef TALKERY_SERVER_CONNECTION_H_
#define TALKERY_SERVER_CONNECTION_H_

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/call_dispatcher.h"
#include "server/chat_history.h"
#include "server/connection_registry.h"
#include "server/connection_timeouts.h"
#include "server/input_buffer.h"
#include "server/reply_writer.h"
#include "server/server_shared.h"

namespace server {

class Connection final : public RegisteredConnection,
                         public std::enable_shared_from_this<Connection> {
 public:
  using Clock = ConnectionTimeouts::Clock;

  // Input a connection may hold without charging the input budget: small calls never wait for it.
  static constexpr std::size_t kFreeInput = 16 * 1024;

  // `socket` belongs to an event loop run by one thread; `shared` must outlive the connection.
  Connection(ServerShared& shared, asio::ip::tcp::socket socket, std::string peer);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& peer() const { return peer_; }

  // Each of these posts to the connection's loop; safe from any thread.
  void Start();
  // Closes it to make room for a newcomer (it was idle longest).
  void Evict() override;
  // The server is stopping: calls that have arrived whole are answered, replies finish within
  // the stop grace, then the connection closes.
  void BeginStop() override;

 private:
  // What the connection waits for before it answers its pending call or reads on.
  enum class Waiting : std::uint8_t { kNothing, kInputBudget, kReplyBudget, kStore };

  template <typename Handler>
  void Guarded(Handler&& handler);
  void Close(const std::string& reason);

  // After every event: settles the input charge, the idle state, reading and the timer, and
  // closes the connection when it is done.
  void After();
  void ArmRead();
  void OnReadable(const std::error_code& error);
  // Answers the calls that have arrived whole and writes the replies, round after round.
  void Pump();
  // Answers one round of calls into the writer.
  void Answer();
  // Answers pending_; false when it has to wait for a budget first.
  bool AnswerPending();
  bool AnswerLocal(Call& call);
  bool AnswerHistory(Call& call);
  bool AnswerPost(Call& call);
  void AddShared(const remote::Response& header, ReplyHold hold);
  // Charges `bytes` to `budget`, or starts waiting for them as `what`: returns whether they are
  // charged now. Once granted later, OnGranted runs on the loop with the charge.
  bool ChargeOrWait(ByteBudget& budget, std::size_t bytes, Waiting what);
  void OnGranted(ByteBudget& budget, std::size_t bytes);
  void OnStored(base::Result<ReplyHold> stored);
  // Writes the replies gathered; returns whether that finished at once (else a write is pending).
  bool StartWrite();
  void EndWrite();
  void OnWritten(const std::error_code& error);
  bool Idle() const;
  // Whether a call's header has been read and its argument not yet.
  bool InsideCall() const { return dispatcher_ && dispatcher_->inside_call(); }
  // The stream cannot go on after the encoder failed on a reply.
  void EncodingFailed(std::uint64_t seq, const base::Error& error);
  void UpdateIdle();
  void MaybeFinish();
  ConnectionTimeouts::Activity Activity() const;
  void ArmTimer();
  void OnTimer(std::uint64_t generation, const std::error_code& error);
  void LogCall(const Call& call, const std::string& text);

  ServerShared& shared_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  const std::string peer_;

  InputBuffer in_;
  std::unique_ptr<CallDispatcher> dispatcher_;  // made with the first call
  ReplyWriter writer_;
  ConnectionTimeouts timeouts_;

  std::optional<Call> pending_;                            // read whole, not yet answered
  std::shared_ptr<const HistoryVersion> pending_version_;  // the history a pending reply carries
  std::optional<base::Result<ReplyHold>> stored_;          // the outcome of pending_'s post
  Waiting waiting_ = Waiting::kNothing;
  ByteBudget::WaiterId waiter_ = 0;
  std::size_t input_charged_ = 0;  // to shared_.input, for input held beyond kFreeInput
  std::size_t reply_charge_ = 0;   // to shared_.replies, for pending_'s reply
  std::size_t round_charge_ = 0;   // to shared_.replies, for local replies of the round

  bool reading_ = false;
  bool writing_ = false;
  bool peer_ended_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool listed_idle_ = true;  // as the registry last heard it

  Clock::time_point timer_expiry_ = Clock::time_point::max();
  std::uint64_t timer_generation_ = 0;
  bool timer_armed_ = false;
};

}  // namespace server

#endif  // TALKERY_SERVER_CONNECTION_H_
