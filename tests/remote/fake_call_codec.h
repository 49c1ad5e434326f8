// FakeCallCodec: a CallCodec whose peer is played by the test.
//
// The test scripts what the reader thread will read (headers, bodies, failures) through a
// FakePeer that outlives the codec, and inspects what was written and closed. Reads wait until
// the test supplies the next item or the codec is closed.
#ifndef TALKERY_TESTS_REMOTE_FAKE_CALL_CODEC_H_
#define TALKERY_TESTS_REMOTE_FAKE_CALL_CODEC_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "remote/call_codec.h"
#include "remote/call_headers.h"
#include "wire/value.h"

namespace remote::testing {

// One thing the reader will read: a header, a body (which fills the reply record, if any), or a
// failure of the read.
struct Incoming {
  enum class What { kHeader, kBody, kFailure };
  What what;
  remote::Response header;
  std::function<void(wire::ValueRef)> fill;
  base::Error failure;

  static Incoming Header(std::uint64_t seq, std::string error = "") {
    Incoming item{What::kHeader, {}, {}, {}};
    item.header.Seq = seq;
    item.header.Error = std::move(error);
    return item;
  }
  static Incoming Body(std::function<void(wire::ValueRef)> fill = nullptr) {
    return Incoming{What::kBody, {}, std::move(fill), {}};
  }
  static Incoming Failure(base::Error error) {
    return Incoming{What::kFailure, {}, {}, std::move(error)};
  }
};

// A call as the codec was asked to write it (also when the write failed).
struct Written {
  remote::Request header;
  wire::ConstValueRef args;
};

class FakePeer {
 public:
  // Queues items for the reader.
  void Send(std::initializer_list<Incoming> items) {
    {
      std::lock_guard lock(mutex_);
      for (const Incoming& item : items)
        incoming_.push_back(item);
    }
    changed_.notify_all();
  }
  // The next WriteRequest fails with `error` (and those after it, in order).
  void FailNextWrite(base::Error error) {
    std::lock_guard lock(mutex_);
    write_failures_.push_back(std::move(error));
  }
  // What Close returns.
  void SetCloseResult(base::Error error) {
    std::lock_guard lock(mutex_);
    close_result_ = std::move(error);
  }
  // After Close, reads go on waiting for scripted items instead of failing.
  void KeepReadingAfterClose() {
    std::lock_guard lock(mutex_);
    reads_fail_on_close_ = false;
  }
  // Called on the writing thread after a call's write, with the lock released.
  void OnWrite(std::function<void(const Written&)> hook) {
    std::lock_guard lock(mutex_);
    on_write_ = std::move(hook);
  }

  std::vector<Written> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // Writes that began while another was still in progress.
  int overlapping_writes() const {
    std::lock_guard lock(mutex_);
    return overlapping_writes_;
  }
  int close_count() const {
    std::lock_guard lock(mutex_);
    return close_count_;
  }
  // Bodies the reader asked to skip (read with no reply record).
  int skipped_bodies() const {
    std::lock_guard lock(mutex_);
    return skipped_bodies_;
  }
  // Header reads that were handed a record that was not all-empty.
  int dirty_headers() const {
    std::lock_guard lock(mutex_);
    return dirty_headers_;
  }
  // Waits until the codec has been destroyed: its client and the client's reader thread are gone.
  void WaitUntilCodecGone() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return codec_gone_; });
  }
  // Waits until the reader has taken every queued item and is waiting for more (or has stopped).
  void WaitUntilDrained() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return incoming_.empty() && (reader_waiting_ || reader_done_); });
  }

 private:
  friend class FakeCallCodec;

  // Takes the next item, waiting for it; a closed codec reads as the connection's closed error.
  Incoming Next() {
    std::unique_lock lock(mutex_);
    reader_waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !incoming_.empty() || (closed_ && reads_fail_on_close_); });
    reader_waiting_ = false;
    if (incoming_.empty()) {
      reader_done_ = true;
      return Incoming::Failure(base::Error::Failure("use of closed network connection"));
    }
    Incoming item = std::move(incoming_.front());
    incoming_.pop_front();
    if (item.what == Incoming::What::kFailure) reader_done_ = true;
    changed_.notify_all();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Incoming> incoming_;
  std::deque<base::Error> write_failures_;
  std::vector<Written> written_;
  std::function<void(const Written&)> on_write_;
  base::Error close_result_;
  bool closed_ = false;
  bool codec_gone_ = false;
  bool reads_fail_on_close_ = true;
  int writers_ = 0;
  int overlapping_writes_ = 0;
  bool reader_waiting_ = false;
  bool reader_done_ = false;
  int close_count_ = 0;
  int skipped_bodies_ = 0;
  int dirty_headers_ = 0;
};

class FakeCallCodec final : public CallCodec {
 public:
  explicit FakeCallCodec(std::shared_ptr<FakePeer> peer) : peer_(std::move(peer)) {}
  ~FakeCallCodec() override {
    {
      std::lock_guard lock(peer_->mutex_);
      peer_->codec_gone_ = true;
    }
    peer_->changed_.notify_all();
  }

  base::Error WriteRequest(const remote::Request& header, wire::ConstValueRef args) override {
    std::function<void(const Written&)> hook;
    Written call{header, args};
    base::Error failure;
    {
      std::lock_guard lock(peer_->mutex_);
      if (++peer_->writers_ > 1) ++peer_->overlapping_writes_;
      peer_->written_.push_back(call);
      if (!peer_->write_failures_.empty()) {
        failure = std::move(peer_->write_failures_.front());
        peer_->write_failures_.pop_front();
      } else {
        hook = peer_->on_write_;
      }
    }
    if (hook) hook(call);
    std::lock_guard lock(peer_->mutex_);
    --peer_->writers_;
    return failure;
  }

  base::Error ReadResponseHeader(remote::Response& header) override {
    {
      std::lock_guard lock(peer_->mutex_);
      if (!(header.ServiceMethod.empty() && header.Seq == 0 && header.Error.empty())) {
        ++peer_->dirty_headers_;
      }
    }
    Incoming item = peer_->Next();
    if (item.what == Incoming::What::kFailure) return item.failure;
    if (item.what != Incoming::What::kHeader)
      return base::Error::Failure("fake: body where a header was due");
    header = item.header;
    return {};
  }

  base::Error ReadResponseBody(wire::ValueRef reply) override {
    if (reply.empty()) {
      std::lock_guard lock(peer_->mutex_);
      ++peer_->skipped_bodies_;
    }
    Incoming item = peer_->Next();
    if (item.what == Incoming::What::kFailure) return item.failure;
    if (item.what != Incoming::What::kBody)
      return base::Error::Failure("fake: header where a body was due");
    if (!reply.empty() && item.fill) item.fill(reply);
    return {};
  }

  base::Error Close() override {
    {
      std::lock_guard lock(peer_->mutex_);
      ++peer_->close_count_;
      peer_->closed_ = true;
    }
    peer_->changed_.notify_all();
    std::lock_guard lock(peer_->mutex_);
    return peer_->close_result_;
  }

 private:
  std::shared_ptr<FakePeer> peer_;
};

}  // namespace remote::testing

#endif  // TALKERY_TESTS_REMOTE_FAKE_CALL_CODEC_H_
