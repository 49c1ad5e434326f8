#include "server/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/write.hpp>
#include <new>
#include <utility>
#include <vector>

#include "chat/records.h"
#include "wire/record.h"

namespace server {

// The body that follows a reply header carrying an error: a record without fields.
struct NoReply {};
WIRE_RECORD(server, NoReply);

namespace {

// Most bytes taken from a socket per wake-up, so that one busy client cannot hold a worker.
constexpr std::size_t kReadChunk = 64 * 1024;
// Most calls answered in one write, most of them posts, and most bytes of shared replies held for
// one write; the rest wait for the next round, so that a pipelining client that reads slowly holds
// little at a time. Each post answered holds a version of its own until the write (with its hold
// and its pieces, some 300 bytes), while the other calls of a round share the current one: rounds
// of 64 posts held 8 MiB more at the peak of the load test, where 500 clients pipeline their
// posts, than rounds of 8, for the same calls per second.
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kMaxBatchPosts = 8;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// Bytes a reply of the connection's own may take beyond its texts (header fields, definitions,
// the body): what is charged for it on top of the texts.
constexpr std::size_t kLocalReplyOverhead = 512;

std::uint8_t* Scratch() {
  thread_local std::unique_ptr<std::uint8_t[]> scratch;
  if (!scratch) scratch = std::make_unique<std::uint8_t[]>(kReadChunk);
  return scratch.get();
}

void SetKeepAlive(asio::ip::tcp::socket& socket, const Limits& limits) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = static_cast<int>(limits.keepalive_idle.count());
  const int interval = static_cast<int>(limits.keepalive_interval.count());
  const int probes = limits.keepalive_probes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

Connection::Connection(ServerShared& shared, asio::ip::tcp::socket socket, std::string peer)
    : shared_(shared),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      peer_(std::move(peer)),
      in_(shared.limits.max_message),
      timeouts_(shared.limits) {}

Connection::~Connection() {
  shared_.registry.Remove(*this);
  if (input_charged_ > 0) shared_.input.Release(input_charged_);
  if (reply_charge_ + round_charge_ > 0) shared_.replies.Release(reply_charge_ + round_charge_);
}

template <typename Handler>
void Connection::Guarded(Handler&& handler) {
  try {
    handler();
  } catch (const std::bad_alloc&) {
    Close("out of memory while serving it");
  } catch (const std::exception& e) {
    Close(std::string("failed: ") + e.what());
  }
}

void Connection::Start() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->Guarded([&] {
      if (self->closed_) return;
      std::error_code ignored;
      self->socket_.non_blocking(true, ignored);
      self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
      SetKeepAlive(self->socket_, self->shared_.limits);
      self->shared_.log.Log(self->peer_ + ": connection opened");
      self->timeouts_.IdleFrom(Clock::now());
      if (self->shared_.stopping.load()) {
        self->stopping_ = true;
        self->timeouts_.StopBy(Clock::now() + self->shared_.limits.stop_grace);
      }
      self->After();
    });
  });
}

void Connection::Evict() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->Guarded([&] {
      self->Close("closed to make room for a new connection: it was idle longest with " +
                  std::to_string(self->shared_.registry.limit()) + " connections open");
    });
  });
}

void Connection::BeginStop() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->Guarded([&] {
      if (self->closed_ || self->stopping_) return;
      self->stopping_ = true;
      self->timeouts_.StopBy(Clock::now() + self->shared_.limits.stop_grace);
      self->Pump();
      self->After();
    });
  });
}

void Connection::Close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  try {
    shared_.log.Log(peer_ + ": connection closed: " + reason);
  } catch (...) {
    // Nowhere to report it; the connection closes all the same.
  }
  if (waiting_ == Waiting::kReplyBudget || waiting_ == Waiting::kInputBudget) {
    // A grant already on its way brings its charge to OnGranted, which gives it back.
    (waiting_ == Waiting::kReplyBudget ? shared_.replies : shared_.input).Cancel(waiter_);
  }
  waiting_ = Waiting::kNothing;  // a post being stored comes back to OnStored, which drops it
  pending_.reset();
  stored_.reset();
  pending_version_.reset();
  if (input_charged_ > 0) shared_.input.Release(input_charged_);
  input_charged_ = 0;
  if (reply_charge_ > 0) shared_.replies.Release(reply_charge_);
  reply_charge_ = 0;
  if (!writing_) EndWrite();  // else the bytes stay alive until the write has ended
  std::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  shared_.registry.Remove(*this);
}

void Connection::After() {
  if (closed_) return;
  // Input held beyond the free allowance stays charged; what was charged ahead of a read that
  // brought less is given back.
  const std::size_t held = in_.held() > kFreeInput ? in_.held() - kFreeInput : 0;
  if (held < input_charged_ && waiting_ != Waiting::kInputBudget) {
    shared_.input.Release(input_charged_ - held);
    input_charged_ = held;
  }
  UpdateIdle();
  ArmRead();
  ArmTimer();
  MaybeFinish();
}

void Connection::ArmRead() {
  if (reading_ || closed_ || peer_ended_ || stopping_ || waiting_ != Waiting::kNothing ||
      pending_ || in_.values() > 0) {
    return;
  }
  // Up to the free allowance a connection reads without asking; past it (a large message on its
  // way) each further chunk is charged to the input budget before it is read.
  if (in_.held() + kReadChunk > kFreeInput) {
    const std::size_t want = in_.held() + kReadChunk - kFreeInput;
    if (in_.held() >= kFreeInput && want > input_charged_) {
      const std::size_t more = want - input_charged_;
      if (!ChargeOrWait(shared_.input, more, Waiting::kInputBudget)) return;
      input_charged_ += more;
    }
  }
  reading_ = true;
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const std::error_code& error) {
                       self->Guarded([&] { self->OnReadable(error); });
                     });
}

void Connection::OnReadable(const std::error_code& error) {
  reading_ = false;
  if (closed_) return;
  if (error) {
    Close("cannot read: " + error.message());
    return;
  }
  if (stopping_) {
    After();
    return;
  }
  std::uint8_t* scratch = Scratch();
  std::error_code read_error;
  const std::size_t room = in_.held() < kFreeInput ? kFreeInput - in_.held() : kReadChunk;
  const std::size_t n = socket_.read_some(asio::buffer(scratch, room), read_error);
  if (read_error == asio::error::would_block || read_error == asio::error::try_again) {
    After();
    return;
  }
  if (read_error == asio::error::eof) {
    peer_ended_ = true;
    Pump();
    After();
    return;
  }
  if (read_error) {
    Close("cannot read: " + read_error.message());
    return;
  }
  if (listed_idle_) {
    // A call begins: the connection is no longer one that may be closed to make room. When it
    // has just been chosen for that, its closing is on the way and these bytes are dropped.
    if (!shared_.registry.SetIdle(*this, false)) return;
    listed_idle_ = false;
  }
  if (in_.held() == 0 && in_.definitions() == 0 && !InsideCall()) {
    timeouts_.CallFrom(Clock::now());
  }
  if (base::Error e = in_.Append({scratch, n}); !e.ok()) {
    Close("unreadable call: " + Printable(e.text(), 200));
    return;
  }
  if (in_.definitions() > shared_.decoder_limits.max_definitions) {
    Close("unreadable call: more type definitions in a row than a client sends");
    return;
  }
  Pump();
  After();
}

void Connection::Pump() {
  // Rounds of at most kMaxBatch calls, each answered in one write, for as long as the writes
  // complete at once.
  for (;;) {
    Answer();
    if (closed_ || writing_ || writer_.empty()) return;
    if (!StartWrite()) return;
  }
}

void Connection::Answer() {
  std::size_t answered = 0;
  std::size_t posts = 0;
  while (!closed_ && !writing_ && waiting_ == Waiting::kNothing) {
    if (!pending_) {
      if (in_.values() == 0 || answered >= kMaxBatch || posts >= kMaxBatchPosts ||
          writer_.shared_bytes() >= kMaxBatchBytes) {
        return;
      }
      if (!dispatcher_) {
        dispatcher_ = std::make_unique<CallDispatcher>(in_, shared_.decoder_limits, shared_.limits);
      }
      const bool body = dispatcher_->inside_call();
      base::Result<std::optional<Call>> read = dispatcher_->Read();
      in_.TookValue();
      if (!read.ok()) {
        Close(body ? "unreadable body of " + dispatcher_->CallName() + ": " +
                         Printable(read.error().text(), 200)
                   : "unreadable call: " + Printable(read.error().text(), 200));
        return;
      }
      if (!read->has_value()) continue;  // a header: its argument is next
      pending_ = std::move(**read);
      ++answered;
      if (pending_->action == Call::Action::kPost) ++posts;
      const auto now = Clock::now();
      timeouts_.ReplyFrom(now);
      timeouts_.CallFrom(now);  // of the next call, if some of it is here already
    }
    if (!AnswerPending()) return;
  }
}

bool Connection::AnswerPending() {
  Call& call = *pending_;
  bool answered = false;
  switch (call.action) {
    case Call::Action::kUnknownMethod:
    case Call::Action::kRefusedPost:
      answered = AnswerLocal(call);
      break;
    case Call::Action::kHistory:
      answered = AnswerHistory(call);
      break;
    case Call::Action::kPost:
      answered = AnswerPost(call);
      break;
  }
  if (answered && !closed_) {
    pending_.reset();
    pending_version_.reset();
  }
  return answered;
}

bool Connection::AnswerLocal(Call& call) {
  // A reply of the connection's own is as large as the texts it echoes: beyond the writer's small
  // buffer it is charged to the reply budget like any reply held for the peer.
  const std::size_t size =
      call.reply.ServiceMethod.size() + call.reply.Error.size() + kLocalReplyOverhead;
  if (reply_charge_ == 0 && size > ReplyWriter::kRetained) {
    if (!ChargeOrWait(shared_.replies, size, Waiting::kReplyBudget)) return false;
    reply_charge_ = size;
  }
  round_charge_ += std::exchange(reply_charge_, 0);
  base::Error error;
  if (call.action == Call::Action::kUnknownMethod) {
    LogCall(call, "unknown method");
    error = writer_.AddLocal(call.reply, wire::ConstRef(NoReply{}));
  } else {
    LogCall(call, "post refused: " + call.refusal);
    error = writer_.AddLocal(call.reply, wire::ConstRef(chat::SendMessageReply{}));
  }
  if (!error.ok()) EncodingFailed(call.reply.Seq, error);
  return true;
}

bool Connection::AnswerHistory(Call& call) {
  if (!pending_version_) pending_version_ = shared_.history.Current();
  std::optional<ReplyHold> hold;
  if (reply_charge_ > 0) {
    hold = ReplyHold::Adopt(pending_version_, ReplyKind::kHistory, shared_.replies,
                            std::exchange(reply_charge_, 0));
  } else {
    hold = ReplyHold::Try(pending_version_, ReplyKind::kHistory, shared_.replies);
  }
  if (!hold) {
    const std::size_t charge = ReplyHold::Charge(*pending_version_, ReplyKind::kHistory);
    if (!ChargeOrWait(shared_.replies, charge, Waiting::kReplyBudget)) return false;
    hold = ReplyHold::Adopt(pending_version_, ReplyKind::kHistory, shared_.replies, charge);
  }
  AddShared(call.reply, std::move(*hold));
  return true;
}

bool Connection::AnswerPost(Call& call) {
  if (!stored_) {
    if (reply_charge_ == 0) {
      const std::size_t charge = shared_.history.PostCharge(call.post);
      if (!ChargeOrWait(shared_.replies, charge, Waiting::kReplyBudget)) return false;
      reply_charge_ = charge;
    }
    // The charge goes with the post: to its reply's hold, or back to the budget.
    if (!shared_.history.has_store()) {
      // Nothing to store: the outcome is here before Post returns.
      shared_.history.Post(std::move(call.post), shared_.replies, std::exchange(reply_charge_, 0),
                           [this](base::Result<ReplyHold> stored) { stored_ = std::move(stored); });
      return AnswerPost(call);
    }
    // The post is stored on the store's own thread; its outcome comes back to this loop, whose
    // work it counts as outstanding until then, so that a stopping server still answers.
    waiting_ = Waiting::kStore;
    auto loop = asio::prefer(socket_.get_executor(), asio::execution::outstanding_work.tracked);
    shared_.history.Post(std::move(call.post), shared_.replies, std::exchange(reply_charge_, 0),
                         [self = shared_from_this(), loop](base::Result<ReplyHold> stored) {
                           asio::post(loop, [self, stored = std::move(stored)]() mutable {
                             self->Guarded([&] { self->OnStored(std::move(stored)); });
                           });
                         });
    return false;
  }
  base::Result<ReplyHold> stored = std::move(*stored_);
  stored_.reset();
  if (!stored.ok() && shared_.history.shared_store()) {
    // A store shared with other servers may be away for a while: the post is refused, as one
    // that cannot be taken, and the client may post it again.
    LogCall(call, "post refused: " + stored.error().text());
    if (base::Error e = writer_.AddLocal(call.reply, wire::ConstRef(chat::SendMessageReply{}));
        !e.ok()) {
      EncodingFailed(call.reply.Seq, e);
    }
    return true;
  }
  if (!stored.ok()) {
    LogCall(call, "post not stored: " + stored.error().text());
    remote::Response failed = call.reply;
    failed.Error = "the message could not be stored";
    if (base::Error e = writer_.AddLocal(failed, wire::ConstRef(NoReply{})); !e.ok()) {
      EncodingFailed(call.reply.Seq, e);
    }
    return true;
  }
  AddShared(call.reply, std::move(stored).value());
  return true;
}

void Connection::EncodingFailed(std::uint64_t seq, const base::Error& error) {
  Close("cannot encode the reply to call " + std::to_string(seq) + ": " + error.text());
}

void Connection::OnStored(base::Result<ReplyHold> stored) {
  if (closed_ || waiting_ != Waiting::kStore) return;  // the hold, if any, is dropped here
  waiting_ = Waiting::kNothing;
  // The reply is added once no write is in progress (one may have started meanwhile).
  stored_ = std::move(stored);
  Pump();
  After();
}

void Connection::AddShared(const remote::Response& header, ReplyHold hold) {
  if (base::Error error = writer_.AddShared(header, std::move(hold)); !error.ok()) {
    EncodingFailed(header.Seq, error);
  }
}

bool Connection::ChargeOrWait(ByteBudget& budget, std::size_t bytes, Waiting what) {
  auto granted = [self = shared_from_this(), &budget, bytes] {
    asio::post(self->socket_.get_executor(),
               [self, &budget, bytes] { self->Guarded([&] { self->OnGranted(budget, bytes); }); });
  };
  if (budget.ChargeOrWait(bytes, waiter_, std::move(granted))) return true;
  waiting_ = what;
  return false;
}

void Connection::OnGranted(ByteBudget& budget, std::size_t bytes) {
  if (closed_ || (waiting_ != Waiting::kInputBudget && waiting_ != Waiting::kReplyBudget)) {
    budget.Release(bytes);  // the wait ended without it
    return;
  }
  const Waiting what = std::exchange(waiting_, Waiting::kNothing);
  if (what == Waiting::kInputBudget) {
    input_charged_ += bytes;
  } else {
    reply_charge_ += bytes;
  }
  Pump();
  After();
}

bool Connection::StartWrite() {
  const std::vector<std::span<const std::uint8_t>>& pieces = writer_.Pieces();
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const auto& piece : pieces)
    buffers.emplace_back(piece.data(), piece.size());
  writing_ = true;
  timeouts_.ReplyFrom(Clock::now());
  // Most replies fit in the socket's buffer: written at once, they need no trip through the loop.
  std::error_code error;
  const std::size_t written = socket_.write_some(buffers, error);
  if (!error && written == asio::buffer_size(buffers)) {
    EndWrite();
    return true;
  }
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    EndWrite();
    Close("cannot write a reply: " + error.message());
    return true;
  }
  // The rest waits for room; what went out already is skipped.
  std::size_t skip = error ? 0 : written;
  std::vector<asio::const_buffer> rest;
  for (const asio::const_buffer& buffer : buffers) {
    if (skip >= buffer.size()) {
      skip -= buffer.size();
      continue;
    }
    rest.push_back(buffer + skip);
    skip = 0;
  }
  asio::async_write(socket_, rest,
                    [self = shared_from_this()](const std::error_code& error, std::size_t) {
                      self->Guarded([&] { self->OnWritten(error); });
                    });
  return false;
}

void Connection::EndWrite() {
  writing_ = false;
  writer_.Clear();
  if (round_charge_ > 0) shared_.replies.Release(round_charge_);
  round_charge_ = 0;
}

void Connection::OnWritten(const std::error_code& error) {
  EndWrite();
  if (closed_) return;
  if (error) {
    Close("cannot write a reply: " + error.message());
    return;
  }
  Pump();
  After();
}

bool Connection::Idle() const {
  return !writing_ && waiting_ == Waiting::kNothing && !pending_ && !InsideCall() &&
         in_.held() == 0 && in_.definitions() == 0;
}

void Connection::UpdateIdle() {
  const bool idle = Idle();
  if (idle == listed_idle_) return;
  if (!shared_.registry.SetIdle(*this, idle)) return;  // chosen to make room: closing
  listed_idle_ = idle;
  if (idle) {
    timeouts_.IdleFrom(Clock::now());
    in_.Release();
  }
}

void Connection::MaybeFinish() {
  if (closed_ || writing_ || waiting_ != Waiting::kNothing || pending_ || in_.values() > 0) {
    return;
  }
  if (stopping_) {
    Close("server is stopping");
  } else if (peer_ended_) {
    if (InsideCall()) {
      Close("unreadable body of " + dispatcher_->CallName() + ": unexpected EOF");
    } else if (in_.held() > 0 || in_.definitions() > 0) {
      Close("unreadable call: unexpected EOF");
    } else {
      Close("closed by the client");
    }
  }
}

ConnectionTimeouts::Activity Connection::Activity() const {
  ConnectionTimeouts::Activity activity;
  activity.replying = writing_ || pending_.has_value();
  activity.receiving =
      InsideCall() || in_.held() > 0 || in_.definitions() > 0 || waiting_ == Waiting::kInputBudget;
  activity.idle = Idle();
  return activity;
}

void Connection::ArmTimer() {
  if (closed_) return;
  // The timer wakes at the deadline, but never later than the shorter time-out from now: a
  // deadline set later is then never earlier than the timer, which is re-armed only when it has
  // fired (changing a waiting timer costs a cancelled wait on every call). With no deadline at all
  // (an idle connection without an idle time-out) no timer is needed.
  const Clock::time_point deadline = timeouts_.Next(Activity()).at;
  if (deadline == Clock::time_point::max()) return;
  const Clock::time_point at = std::min(deadline, Clock::now() + timeouts_.longest_sleep());
  if (timer_armed_ && timer_expiry_ <= at) return;  // it wakes earlier and looks again
  timer_expiry_ = at;
  timer_armed_ = true;
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), generation](const std::error_code& error) {
    self->Guarded([&] { self->OnTimer(generation, error); });
  });
}

void Connection::OnTimer(std::uint64_t generation, const std::error_code& error) {
  if (generation != timer_generation_) return;  // replaced by an earlier expiry
  timer_armed_ = false;
  if (closed_ || error) return;
  const ConnectionTimeouts::Deadline deadline = timeouts_.Next(Activity());
  if (Clock::now() >= deadline.at) {
    Close(deadline.reason);
  } else {
    ArmTimer();
  }
}

void Connection::LogCall(const Call& call, const std::string& text) {
  shared_.refusals.Log(shared_.log, peer_ + ": call " + std::to_string(call.reply.Seq) + " (" +
                                        Printable(call.reply.ServiceMethod) + "): " + text);
}

}  // namespace server
