#include "server/connection.h"

#include <algorithm>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <memory>
#include <new>
#include <utility>

#include "server/chat_service.h"
#include "wire/record.h"

namespace server {

// The body that follows a reply header carrying an error: a record without fields.
struct NoReply {};
WIRE_RECORD(server, NoReply);

namespace {

// Most bytes taken from a socket per wake-up, so that one busy client cannot hold a worker.
constexpr std::size_t kReadChunk = 64 * 1024;
// Input a connection may hold without charging the input budget: small calls never wait for it.
constexpr std::size_t kFreeInput = 16 * 1024;
// Most calls answered in one write, and most bytes of shared replies held for one write; the rest
// wait for the next round, so that a pipelining client that reads slowly holds little at a time.
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// Reply bytes of its own a connection keeps allocated between replies.
constexpr std::size_t kKeepOut = 16 * 1024;

std::uint8_t* Scratch() {
  thread_local std::unique_ptr<std::uint8_t[]> scratch;
  if (!scratch) scratch = std::make_unique<std::uint8_t[]>(kReadChunk);
  return scratch.get();
}

std::string Seconds(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

// ---- ConnectionRegistry ----

ConnectionRegistry::Admission ConnectionRegistry::Admit(
    const std::shared_ptr<Connection>& connection, std::shared_ptr<Connection>& evicted) {
  std::lock_guard lock(mutex_);
  if (open_ >= limit_) {
    if (idle_.empty()) return Admission::kRefused;
    Connection* victim = idle_.front();
    idle_.pop_front();
    victim->in_idle_list_ = false;
    victim->evicted_ = true;
    evicted = victim->weak_from_this().lock();  // empty when it is going away by itself
    --open_;
  }
  ++open_;
  connection->registered_ = true;
  connection->all_position_ = all_.insert(all_.end(), connection);
  connection->idle_position_ = idle_.insert(idle_.end(), connection.get());
  connection->in_idle_list_ = true;
  return Admission::kAdmitted;
}

bool ConnectionRegistry::SetIdle(Connection& connection, bool idle) {
  std::lock_guard lock(mutex_);
  if (connection.evicted_ || !connection.registered_) return false;
  if (idle && !connection.in_idle_list_) {
    connection.idle_position_ = idle_.insert(idle_.end(), &connection);
    connection.in_idle_list_ = true;
  } else if (!idle && connection.in_idle_list_) {
    idle_.erase(connection.idle_position_);
    connection.in_idle_list_ = false;
  }
  return true;
}

void ConnectionRegistry::Remove(Connection& connection) {
  std::lock_guard lock(mutex_);
  if (!connection.registered_) return;
  connection.registered_ = false;
  all_.erase(connection.all_position_);
  if (connection.in_idle_list_) {
    idle_.erase(connection.idle_position_);
    connection.in_idle_list_ = false;
  }
  if (!connection.evicted_) --open_;
}

std::vector<std::shared_ptr<Connection>> ConnectionRegistry::All() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Connection>> all;
  all.reserve(all_.size());
  for (const std::weak_ptr<Connection>& weak : all_) {
    if (auto connection = weak.lock()) all.push_back(std::move(connection));
  }
  return all;
}

std::size_t ConnectionRegistry::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// ---- Connection ----

wire::IoResult Connection::OutSink::Write(std::span<const std::uint8_t> bytes) {
  last_start_ = out_.size();
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return {bytes.size(), {}};
}

Connection::Connection(ServerShared& shared, asio::ip::tcp::socket socket, std::string peer)
    : shared_(shared),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      peer_(std::move(peer)),
      in_(shared.limits.max_message) {}

Connection::~Connection() {
  shared_.registry.Remove(*this);
  if (input_charged_ > 0) shared_.input.Release(input_charged_);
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
      self->started_ = true;
      std::error_code ignored;
      self->socket_.non_blocking(true, ignored);
      self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
      self->shared_.log.Log(self->peer_ + ": connection opened");
      self->idle_since_ = Clock::now();
      if (self->shared_.stopping.load()) {
        self->stopping_ = true;
        self->stop_deadline_ = Clock::now() + self->shared_.limits.stop_grace;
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
      self->stop_deadline_ = Clock::now() + self->shared_.limits.stop_grace;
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
  if (waiting_ != Waiting::kNothing) {
    ByteBudget& budget = waiting_ == Waiting::kReplyBudget ? shared_.replies : shared_.input;
    budget.Cancel(waiter_);
    budget.PassOn();  // in case this one had been woken already
    waiting_ = Waiting::kNothing;
  }
  holds_.clear();  // the bytes stay alive in parts_ until the write has ended
  post_outcome_.reset();
  if (input_charged_ > 0) shared_.input.Release(input_charged_);
  input_charged_ = 0;
  std::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  shared_.registry.Remove(*this);
}

void Connection::After() {
  if (closed_) return;
  AdjustInputCharge(in_.held());
  UpdateIdle();
  ArmRead();
  ArmTimer();
  MaybeFinish();
}

bool Connection::AdjustInputCharge(std::size_t want) {
  const std::size_t charge = want > kFreeInput ? want - kFreeInput : 0;
  if (charge > input_charged_) {
    if (!shared_.input.TryCharge(charge - input_charged_)) return false;
  } else if (charge < input_charged_) {
    shared_.input.Release(input_charged_ - charge);
  }
  input_charged_ = charge;
  return true;
}

void Connection::ArmRead() {
  if (reading_ || closed_ || peer_ended_ || stopping_ || waiting_ != Waiting::kNothing ||
      pending_ != Pending::kNone || in_.values() > 0) {
    return;
  }
  // Up to the free allowance a connection reads without asking; past it (a large message on its
  // way) each further chunk is charged to the input budget before it is read.
  if (in_.held() >= kFreeInput && !AdjustInputCharge(in_.held() + kReadChunk)) {
    // Bytes given back between the refusal and the wait would wake nobody: try once more.
    WaitFor(shared_.input, Waiting::kInputBudget);
    if (!AdjustInputCharge(in_.held() + kReadChunk)) return;
    shared_.input.Cancel(waiter_);
    waiting_ = Waiting::kNothing;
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
  if (in_.held() == 0 && in_.definitions() == 0 && phase_ == Phase::kHeader) {
    call_started_ = Clock::now();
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
    if (closed_ || writing_ || (out_.size() <= local_mark_ && parts_.empty())) return;
    if (!StartWrite()) return;
  }
}

void Connection::Answer() {
  std::size_t answered = 0;
  while (!closed_ && !writing_ && waiting_ == Waiting::kNothing) {
    if (pending_ == Pending::kHistory) {
      AnswerHistory();
      continue;
    }
    if (pending_ == Pending::kPost) {
      if (post_outcome_) {
        FinishPost();
        continue;
      }
      if (post_in_flight_) return;  // answered when the history has stored it
      AnswerPost();
      continue;
    }
    if (in_.values() == 0 || answered >= kMaxBatch || shared_bytes_ >= kMaxBatchBytes) break;
    if (!HandleValue()) return;
    if (phase_ == Phase::kHeader) ++answered;
  }
}

std::string Connection::CallName() const {
  return "call " + std::to_string(request_.Seq) + " (" + Printable(request_.ServiceMethod) + ")";
}

void Connection::LogCall(const std::string& text) {
  shared_.refusals.Log(shared_.log, peer_ + ": " + CallName() + ": " + text);
}

remote::Response Connection::ResponseFor() const {
  remote::Response response;
  response.ServiceMethod = request_.ServiceMethod;
  response.Seq = request_.Seq;
  return response;
}

bool Connection::HandleValue() {
  if (!decoder_) decoder_ = std::make_unique<wire::StreamDecoder>(in_, shared_.decoder_limits);
  if (phase_ == Phase::kHeader) {
    request_ = {};
    base::Error error = decoder_->Decode(request_);
    in_.TookValue();
    if (!error.ok()) {
      Close("unreadable call: " + Printable(error.text(), 200));
      return false;
    }
    phase_ = Phase::kBody;
    return true;
  }
  phase_ = Phase::kHeader;
  base::Error error;
  const std::string& method = request_.ServiceMethod;
  if (method == chat::kGetHistory.name) {
    chat::GetHistoryArgs args;
    error = decoder_->Decode(args);
    if (error.ok()) pending_ = Pending::kHistory;
  } else if (method == chat::kSendMessage.name) {
    chat::SendMessageArgs args;
    error = decoder_->Decode(args);
    if (error.ok()) {
      const std::string refusal = CheckPost(args, shared_.limits, pending_post_);
      if (refusal.empty()) {
        pending_ = Pending::kPost;
      } else {
        LogCall("post refused: " + refusal);
        AddLocalReply(ResponseFor(), chat::SendMessageReply{});
      }
    }
  } else {
    error = decoder_->Skip();
    if (error.ok()) {
      LogCall("unknown method");
      remote::Response response = ResponseFor();
      response.Error = "unknown method \"" + method + "\"";
      AddLocalReply(response, NoReply{});
    }
  }
  in_.TookValue();
  if (!error.ok()) {
    Close("unreadable body of " + CallName() + ": " + Printable(error.text(), 200));
    return false;
  }
  const auto now = Clock::now();
  reply_started_ = now;
  call_started_ = now;  // of the next call, if some of it is here already
  return !closed_;
}

void Connection::WaitFor(ByteBudget& budget, Waiting what) {
  waiting_ = what;
  waiter_ = budget.Wait([self = shared_from_this()] {
    asio::post(self->socket_.get_executor(), [self] { self->Guarded([&] { self->OnBudget(); }); });
  });
}

void Connection::OnBudget() {
  if (closed_ || waiting_ == Waiting::kNothing) return;
  waiting_ = Waiting::kNothing;
  waiter_ = 0;
  Pump();
  After();
}

void Connection::AnswerHistory() {
  std::optional<ReplyHold> hold =
      ReplyHold::Try(shared_.history.Current(), ReplyKind::kHistory, shared_.replies);
  if (!hold) {
    // Bytes given back between the refusal and the wait would wake nobody: try once more.
    WaitFor(shared_.replies, Waiting::kReplyBudget);
    hold = ReplyHold::Try(shared_.history.Current(), ReplyKind::kHistory, shared_.replies);
    if (!hold) return;
    shared_.replies.Cancel(waiter_);
    waiting_ = Waiting::kNothing;
  }
  pending_ = Pending::kNone;
  AddSharedReply(ResponseFor(), std::move(*hold));
}

void Connection::AnswerPost() {
  SubmitPost(false);
}

void Connection::SubmitPost(bool once_more) {
  post_in_flight_ = true;
  // The outcome comes from the history's writer thread: it is posted to this loop, whose work it
  // counts as outstanding until then, so that a stopping server still answers the call.
  auto loop = asio::prefer(socket_.get_executor(), asio::execution::outstanding_work.tracked);
  shared_.history.Post(
      pending_post_, shared_.replies,
      [self = shared_from_this(), loop, once_more](base::Result<std::optional<ReplyHold>> posted) {
        asio::post(loop, [self, once_more, posted = std::move(posted)]() mutable {
          self->Guarded([&] { self->OnPosted(std::move(posted), once_more); });
        });
      });
}

void Connection::OnPosted(base::Result<std::optional<ReplyHold>> posted, bool once_more) {
  post_in_flight_ = false;
  if (closed_) return;
  if (posted.ok() && !posted->has_value()) {
    if (!once_more) {
      // Bytes given back between the refusal and the wait would wake nobody: try once more.
      WaitFor(shared_.replies, Waiting::kReplyBudget);
      SubmitPost(true);
    } else if (waiting_ == Waiting::kNothing) {
      // Woken while that try was on its way: try again from the start.
      Pump();
    }
    After();
    return;
  }
  if (waiting_ == Waiting::kReplyBudget) {
    shared_.replies.Cancel(waiter_);
    waiting_ = Waiting::kNothing;
  }
  // The reply is added when no write is in progress (one may have started meanwhile).
  post_outcome_ = std::move(posted);
  Pump();
  After();
}

void Connection::FinishPost() {
  base::Result<std::optional<ReplyHold>> posted = std::move(*post_outcome_);
  post_outcome_.reset();
  pending_ = Pending::kNone;
  pending_post_ = {};
  if (!posted.ok()) {
    LogCall("post not stored: " + posted.error().text());
    remote::Response response = ResponseFor();
    response.Error = "the message could not be stored";
    AddLocalReply(response, NoReply{});
    return;
  }
  AddSharedReply(ResponseFor(), std::move(**posted));
}

template <typename Body>
void Connection::AddLocalReply(const remote::Response& response, const Body& body) {
  if (!encoder_) encoder_ = std::make_unique<wire::StreamEncoder>(out_sink_);
  base::Error error = encoder_->Encode(response);
  if (error.ok()) error = encoder_->Encode(body);
  if (!error.ok()) Close("cannot encode the reply to " + CallName() + ": " + error.text());
}

void Connection::AddSharedReply(const remote::Response& response, ReplyHold hold) {
  base::Result<SharedBytes> bytes = hold.Bytes();
  if (!bytes.ok()) {
    LogCall("cannot encode the history: " + bytes.error().text());
    remote::Response failed = response;
    failed.Error = "the history could not be encoded";
    AddLocalReply(failed, NoReply{});
    return;
  }
  if (!encoder_) encoder_ = std::make_unique<wire::StreamEncoder>(out_sink_);
  base::Error error = encoder_->Encode(response);
  // The definitions this stream still needs before the shared value: an empty record of the same
  // type brings them out, and its own value message, the last one written, is dropped.
  const bool history = hold.kind() == ReplyKind::kHistory;
  bool& defined = history ? history_definitions_sent_ : post_definitions_sent_;
  if (error.ok() && !defined) {
    error = history ? encoder_->Encode(chat::GetHistoryReply{})
                    : encoder_->Encode(chat::SendMessageReply{});
    out_.resize(out_sink_.last_start());
    defined = true;
  }
  if (!error.ok()) {
    Close("cannot encode the reply to " + CallName() + ": " + error.text());
    return;
  }
  if (out_.size() > local_mark_) parts_.push_back({nullptr, local_mark_, out_.size()});
  shared_bytes_ += (*bytes)->size();
  parts_.push_back({std::move(bytes).value(), 0, 0});
  local_mark_ = out_.size();
  holds_.push_back(std::move(hold));
}

bool Connection::StartWrite() {
  if (out_.size() > local_mark_) parts_.push_back({nullptr, local_mark_, out_.size()});
  local_mark_ = out_.size();
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(parts_.size());
  for (const Part& part : parts_) {
    if (part.shared) {
      buffers.emplace_back(part.shared->data(), part.shared->size());
    } else {
      buffers.emplace_back(out_.data() + part.begin, part.end - part.begin);
    }
  }
  writing_ = true;
  reply_started_ = Clock::now();
  // Most replies fit in the socket's buffer: written at once, they need no trip through the loop.
  std::error_code error;
  const std::size_t written = socket_.write_some(buffers, error);
  if (!error && written == asio::buffer_size(buffers)) {
    EndWrite();
    return true;
  }
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    EndWrite();
    Close("cannot write the reply to " + CallName() + ": " + error.message());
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
  shared_bytes_ = 0;
  parts_.clear();
  holds_.clear();
  local_mark_ = 0;
  if (out_.capacity() > kKeepOut) {
    std::vector<std::uint8_t>().swap(out_);
  } else {
    out_.clear();
  }
}

void Connection::OnWritten(const std::error_code& error) {
  EndWrite();
  if (closed_) return;
  if (error) {
    Close("cannot write the reply to " + CallName() + ": " + error.message());
    return;
  }
  Pump();
  After();
}

bool Connection::Idle() const {
  return !writing_ && waiting_ == Waiting::kNothing && pending_ == Pending::kNone &&
         phase_ == Phase::kHeader && in_.held() == 0 && in_.definitions() == 0;
}

void Connection::UpdateIdle() {
  const bool idle = Idle();
  if (idle == listed_idle_) return;
  if (!shared_.registry.SetIdle(*this, idle)) return;  // chosen to make room: closing
  listed_idle_ = idle;
  if (idle) {
    idle_since_ = Clock::now();
    in_.Release();
  }
}

void Connection::MaybeFinish() {
  if (closed_ || writing_ || waiting_ != Waiting::kNothing || pending_ != Pending::kNone ||
      in_.values() > 0) {
    return;
  }
  if (stopping_) {
    Close("server is stopping");
  } else if (peer_ended_) {
    if (phase_ == Phase::kBody) {
      Close("unreadable body of " + CallName() + ": unexpected EOF");
    } else if (in_.held() > 0 || in_.definitions() > 0) {
      Close("unreadable call: unexpected EOF");
    } else {
      Close("closed by the client");
    }
  }
}

Connection::Clock::time_point Connection::Deadline(std::string* reason) const {
  Clock::time_point deadline = stop_deadline_;
  std::string why = "server is stopping";
  const auto consider = [&](Clock::time_point t, const char* text, std::chrono::milliseconds d) {
    if (t < deadline) {
      deadline = t;
      if (reason != nullptr) why = std::string(text) + Seconds(d);
    }
  };
  const Limits& limits = shared_.limits;
  if (writing_ || pending_ != Pending::kNone) {
    consider(reply_started_ + limits.call_timeout,
             "timed out: the reply was not taken whole within ", limits.call_timeout);
  }
  if (phase_ == Phase::kBody || in_.held() > 0 || in_.definitions() > 0 ||
      waiting_ == Waiting::kInputBudget) {
    consider(call_started_ + limits.call_timeout, "timed out: a call did not arrive whole within ",
             limits.call_timeout);
  }
  if (Idle()) {
    consider(idle_since_ + limits.idle_timeout, "timed out: no call for ", limits.idle_timeout);
  }
  if (reason != nullptr) *reason = why;
  return deadline;
}

void Connection::ArmTimer() {
  if (closed_) return;
  // The timer wakes at the deadline, but never later than the shorter time-out from now: a
  // deadline set later is then never earlier than the timer, which is re-armed only when it has
  // fired (changing a waiting timer costs a cancelled wait on every call).
  const Limits& limits = shared_.limits;
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline =
      std::min(Deadline(nullptr), now + std::min(limits.call_timeout, limits.idle_timeout));
  if (timer_armed_ && timer_expiry_ <= deadline) return;  // it wakes earlier and looks again
  timer_expiry_ = deadline;
  timer_armed_ = true;
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), generation](const std::error_code& error) {
    self->Guarded([&] { self->OnTimer(generation, error); });
  });
}

void Connection::OnTimer(std::uint64_t generation, const std::error_code& error) {
  if (generation != timer_generation_) return;  // replaced by an earlier expiry
  timer_armed_ = false;
  if (closed_ || error) return;
  std::string reason;
  if (Clock::now() >= Deadline(&reason)) {
    Close(reason);
  } else {
    ArmTimer();
  }
}

}  // namespace server
