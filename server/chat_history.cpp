#include "server/chat_history.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include "server/history_store.h"
#include "wire/byte_io.h"
#include "wire/stream_encoder.h"

namespace server {
namespace {

// Keeps the last message written to it: an encoder's value message comes after the definitions.
class LastMessage final : public wire::ByteSink {
 public:
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    last_.assign(bytes.begin(), bytes.end());
    return {bytes.size(), {}};
  }
  std::vector<std::uint8_t>& last() { return last_; }

 private:
  std::vector<std::uint8_t> last_;
};

template <typename Record>
base::Result<SharedBytes> EncodeValueMessage(const Record& record) {
  LastMessage sink;
  wire::StreamEncoder encoder(sink);
  if (base::Error e = encoder.Encode(record); !e.ok()) return e;
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(sink.last()));
}

// Bytes of one message in an encoded history at most: the texts, their lengths (9 bytes each at
// most), the field numbers and the end of the record.
std::size_t MessageEstimate(const chat::Message& m) {
  return m.Sender.size() + m.Content.size() + 24;
}

std::size_t Estimate(const std::vector<MessagePtr>& messages) {
  std::size_t total = 64;  // count, type number, the fields around the list and the list's length
  for (const MessagePtr& m : messages)
    total += MessageEstimate(*m);
  return total;
}

}  // namespace

HistoryVersion::HistoryVersion(std::uint64_t number, std::vector<MessagePtr> messages)
    : number_(number),
      messages_(std::move(messages)),
      estimate_(Estimate(messages_)),
      overhead_(sizeof(HistoryVersion) + messages_.capacity() * sizeof(MessagePtr)) {}

std::vector<chat::Message> HistoryVersion::Copy() const {
  std::vector<chat::Message> copy;
  copy.reserve(messages_.size());
  for (const MessagePtr& m : messages_)
    copy.push_back(*m);
  return copy;
}

base::Result<SharedBytes> HistoryVersion::Reply(ReplyKind kind) const {
  std::unique_lock lock(mutex_);
  Encoded& encoded = encoded_[static_cast<std::size_t>(kind)];
  if (!encoded.bytes) {
    // Made under the lock: whoever asks at the same time waits for these bytes instead of making
    // a copy of their own. The records exist only while the value is encoded.
    base::Result<SharedBytes> made = [&]() -> base::Result<SharedBytes> {
      if (kind == ReplyKind::kHistory) return EncodeValueMessage(chat::GetHistoryReply{Copy()});
      return EncodeValueMessage(chat::SendMessageReply{true, Copy()});
    }();
    if (!made.ok()) return made.error();
    encoded.bytes = std::move(made).value();
    if (encoded.holds > 0 && encoded.budget != nullptr) {
      const std::size_t charge = encoded.bytes->size() + overhead_;
      encoded.budget->Adjust(encoded.charged, charge);
      encoded.charged = charge;
    }
  }
  return encoded.bytes;
}

std::size_t HistoryVersion::FirstHoldCharge(ReplyKind kind) const {
  const Encoded& encoded = encoded_[static_cast<std::size_t>(kind)];
  return (encoded.bytes ? encoded.bytes->size() : estimate_) + overhead_;
}

std::optional<ReplyHold> ReplyHold::Try(std::shared_ptr<const HistoryVersion> version,
                                        ReplyKind kind, ByteBudget& budget) {
  {
    std::lock_guard lock(version->mutex_);
    HistoryVersion::Encoded& encoded = version->encoded_[static_cast<std::size_t>(kind)];
    if (encoded.holds == 0) {
      const std::size_t charge = version->FirstHoldCharge(kind);
      if (!budget.TryCharge(charge)) return std::nullopt;
      encoded.charged = charge;
      encoded.budget = &budget;
    }
    ++encoded.holds;
  }
  return ReplyHold(std::move(version), kind);
}

std::size_t ReplyHold::Charge(const HistoryVersion& version, ReplyKind kind) {
  std::lock_guard lock(version.mutex_);
  return version.FirstHoldCharge(kind);
}

ReplyHold ReplyHold::Adopt(std::shared_ptr<const HistoryVersion> version, ReplyKind kind,
                           ByteBudget& budget, std::size_t charged) {
  std::size_t surplus = 0;
  {
    std::lock_guard lock(version->mutex_);
    HistoryVersion::Encoded& encoded = version->encoded_[static_cast<std::size_t>(kind)];
    if (encoded.holds == 0) {
      const std::size_t charge = version->FirstHoldCharge(kind);
      if (charge != charged) budget.Adjust(charged, charge);
      encoded.charged = charge;
      encoded.budget = &budget;
    } else {
      surplus = charged;
    }
    ++encoded.holds;
  }
  if (surplus > 0) budget.Release(surplus);
  return ReplyHold(std::move(version), kind);
}

ReplyHold& ReplyHold::operator=(ReplyHold&& other) noexcept {
  if (this != &other) {
    Drop();
    version_ = std::move(other.version_);
    kind_ = other.kind_;
  }
  return *this;
}

ReplyHold::~ReplyHold() {
  Drop();
}

void ReplyHold::Drop() {
  if (!version_) return;
  {
    std::lock_guard lock(version_->mutex_);
    HistoryVersion::Encoded& encoded = version_->encoded_[static_cast<std::size_t>(kind_)];
    if (--encoded.holds == 0) {
      encoded.budget->Release(encoded.charged);
      encoded.charged = 0;
    }
  }
  version_.reset();
}

base::Result<SharedBytes> ReplyHold::Bytes() const {
  return version_->Reply(kind_);
}

ChatHistory::ChatHistory(std::size_t limit, std::vector<chat::Message> messages,
                         std::unique_ptr<HistoryFile> file, Logger& log)
    : limit_(limit > 0 ? limit : 1),
      log_(log),
      file_(std::move(file)),
      has_file_(file_ != nullptr),
      compact_at_(2 * limit_) {
  const std::size_t skip = messages.size() > limit_ ? messages.size() - limit_ : 0;
  std::vector<MessagePtr> kept;
  kept.reserve(messages.size() - skip);
  for (std::size_t i = skip; i < messages.size(); ++i)
    kept.push_back(std::make_shared<const chat::Message>(std::move(messages[i])));
  current_ = std::make_shared<const HistoryVersion>(0, std::move(kept));
  if (file_) writer_ = std::thread([this] { WriterLoop(); });
}

ChatHistory::~ChatHistory() {
  Close();
}

std::shared_ptr<const HistoryVersion> ChatHistory::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::shared_ptr<const HistoryVersion> ChatHistory::Next(const HistoryVersion& base,
                                                        MessagePtr posted) const {
  const std::vector<MessagePtr>& before = base.messages();
  std::vector<MessagePtr> after;
  after.reserve(std::min(before.size() + 1, limit_));
  const std::size_t skip = before.size() + 1 > limit_ ? before.size() + 1 - limit_ : 0;
  after.insert(after.end(), before.begin() + static_cast<std::ptrdiff_t>(skip), before.end());
  after.push_back(std::move(posted));
  return std::make_shared<const HistoryVersion>(base.number() + 1, std::move(after));
}

void ChatHistory::Post(chat::Message message, ByteBudget& budget, PostDone done) {
  const std::size_t charge = PostCharge(message);
  if (!budget.TryCharge(charge)) {
    done(std::optional<ReplyHold>());
    return;
  }
  Post(std::move(message), budget, charge,
       [done = std::move(done)](base::Result<ReplyHold> posted) {
         if (!posted.ok()) {
           done(posted.error());
         } else {
           done(std::optional<ReplyHold>(std::move(posted).value()));
         }
       });
}

std::size_t ChatHistory::PostCharge(const chat::Message& message) const {
  std::lock_guard lock(mutex_);
  // The version a post makes has at most one message more than the current one, and a list of at
  // most `limit_` pointers.
  return current_->reply_estimate() + MessageEstimate(message) + sizeof(HistoryVersion) +
         limit_ * sizeof(MessagePtr);
}

ReplyHold ChatHistory::Publish(std::shared_ptr<const HistoryVersion> version, ByteBudget& budget,
                               std::size_t charged) {
  {
    std::lock_guard lock(mutex_);
    current_ = version;
  }
  // The poster's reply was secured before the post counted, so an accepted post always has room
  // for its reply.
  return ReplyHold::Adopt(std::move(version), ReplyKind::kPosted, budget, charged);
}

void ChatHistory::Attach(std::unique_ptr<HistoryStore> store) {
  store_ = std::move(store);
}

void ChatHistory::Replace(std::shared_ptr<const HistoryVersion> version) {
  std::lock_guard lock(mutex_);
  current_ = std::move(version);
}

void ChatHistory::Post(chat::Message message, ByteBudget& budget, std::size_t charged,
                       ChargedPostDone done) {
  if (store_) {
    store_->Post(std::move(message), budget, charged, std::move(done));
    return;
  }
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    budget.Release(charged);
    done(base::Error::Failure("the history is closed"));
    return;
  }
  if (file_) {
    queue_.push_back({std::move(message), &budget, charged, std::move(done)});
    lock.unlock();
    wake_.notify_one();
    return;
  }
  // Nothing to store: the post is made here, at once, under the lock so that posts made at the
  // same time each build on the other.
  std::shared_ptr<const HistoryVersion> version =
      Next(*current_, std::make_shared<const chat::Message>(std::move(message)));
  current_ = version;
  lock.unlock();
  done(ReplyHold::Adopt(std::move(version), ReplyKind::kPosted, budget, charged));
}

void ChatHistory::WriterLoop() {
  for (;;) {
    try {
      MaybeCompact();  // first of all for the file as it was found at the start
      std::optional<PendingPost> post;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (closed_) break;
        post.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      Store(*post);
    } catch (const std::exception& e) {
      // Out of memory while taking a post from the queue: it stays queued, and the writer goes on.
      try {
        log_.Log(std::string("history file: ") + e.what());
      } catch (...) {
      }
    }
  }
  std::deque<PendingPost> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(queue_);
  }
  for (PendingPost& post : rest) {
    post.budget->Release(post.charged);
    try {
      post.done(base::Error::Failure("the history is closed"));
    } catch (...) {
      // The caller is told nothing more; it is going away with the server.
    }
  }
}

void ChatHistory::Store(PendingPost& post) {
  base::Result<ReplyHold> outcome = base::Error::Failure("out of memory");
  bool charge_spent = false;
  try {
    // Everything that takes memory is made before the append: once it has returned, the post
    // is published without anything left to fail. Only this thread changes the current version.
    auto posted = std::make_shared<const chat::Message>(std::move(post.message));
    std::shared_ptr<const HistoryVersion> version = Next(*Current(), posted);
    if (base::Error e = file_->Append(*posted); !e.ok()) {
      outcome = std::move(e);
    } else {
      charge_spent = true;
      outcome = Publish(std::move(version), *post.budget, post.charged);
    }
  } catch (const std::bad_alloc&) {
    // Failed before the append: the post is refused.
  }
  if (!charge_spent) post.budget->Release(post.charged);
  try {
    post.done(std::move(outcome));
  } catch (const std::exception& e) {
    log_.Log(std::string("history: a post's outcome was not delivered: ") + e.what());
  }
}

void ChatHistory::MaybeCompact() {
  if (file_->records() < compact_at_) return;
  // The file's newest messages are the current version's: only this thread stores posts.
  const std::shared_ptr<const HistoryVersion> version = Current();
  base::Error e;
  const auto started = std::chrono::steady_clock::now();
  try {
    e = file_->Compact(version->messages());
  } catch (const std::bad_alloc&) {
    e = base::Error::Failure("out of memory");
  }
  if (e.ok()) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    log_.Log("history file: compacted to " + std::to_string(version->messages().size()) +
             " messages in " + std::to_string(took.count()) + " ms");
  }
  if (!e.ok()) {
    // A failed compaction costs nothing but room: the file goes on growing as it is, and the
    // compaction is tried again after another `limit_` posts.
    log_.Log("history file: compacting it failed, going on with the file as it is: " + e.text());
    compact_at_ = file_->records() + limit_;
  } else {
    compact_at_ = 2 * limit_;
  }
}

void ChatHistory::Close() {
  if (store_) store_->Close();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  file_.reset();
}

}  // namespace server
