#include "server/chat_history.h"

#include <algorithm>
#include <utility>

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

std::optional<ReplyHold> ReplyHold::Try(std::shared_ptr<const HistoryVersion> version,
                                        ReplyKind kind, ByteBudget& budget) {
  {
    std::lock_guard lock(version->mutex_);
    HistoryVersion::Encoded& encoded = version->encoded_[static_cast<std::size_t>(kind)];
    if (encoded.holds == 0) {
      const std::size_t charge =
          (encoded.bytes ? encoded.bytes->size() : version->estimate_) + version->overhead_;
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
  const HistoryVersion::Encoded& encoded = version.encoded_[static_cast<std::size_t>(kind)];
  return (encoded.bytes ? encoded.bytes->size() : version.estimate_) + version.overhead_;
}

ReplyHold ReplyHold::Adopt(std::shared_ptr<const HistoryVersion> version, ReplyKind kind,
                           ByteBudget& budget, std::size_t charged) {
  std::size_t surplus = 0;
  {
    std::lock_guard lock(version->mutex_);
    HistoryVersion::Encoded& encoded = version->encoded_[static_cast<std::size_t>(kind)];
    if (encoded.holds == 0) {
      const std::size_t charge =
          (encoded.bytes ? encoded.bytes->size() : version->estimate_) + version->overhead_;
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
    : limit_(limit > 0 ? limit : 1), log_(log), file_(std::move(file)), rewrite_at_(2 * limit_) {
  const std::size_t skip = messages.size() > limit_ ? messages.size() - limit_ : 0;
  std::vector<MessagePtr> kept;
  kept.reserve(messages.size() - skip);
  for (std::size_t i = skip; i < messages.size(); ++i)
    kept.push_back(std::make_shared<const chat::Message>(std::move(messages[i])));
  current_ = std::make_shared<const HistoryVersion>(0, std::move(kept));
}

std::shared_ptr<const HistoryVersion> ChatHistory::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

base::Result<std::optional<ReplyHold>> ChatHistory::Post(chat::Message message,
                                                         ByteBudget& budget) {
  const std::size_t charge = PostCharge(message);
  if (!budget.TryCharge(charge)) return std::optional<ReplyHold>();
  base::Result<ReplyHold> posted = Post(std::move(message), budget, charge);
  if (!posted.ok()) return posted.error();
  return std::optional<ReplyHold>(std::move(posted).value());
}

std::size_t ChatHistory::PostCharge(const chat::Message& message) const {
  std::lock_guard lock(mutex_);
  // The version a post makes has at most one message more than the current one; its list is at
  // most `limit_` pointers.
  return current_->reply_estimate() + MessageEstimate(message) + sizeof(HistoryVersion) +
         limit_ * sizeof(MessagePtr);
}

base::Result<ReplyHold> ChatHistory::Post(chat::Message message, ByteBudget& budget,
                                          std::size_t charged) {
  auto posted = std::make_shared<const chat::Message>(std::move(message));
  std::unique_lock lock(mutex_);
  const auto refuse = [&](base::Error error) -> base::Result<ReplyHold> {
    lock.unlock();
    budget.Release(charged);
    return error;
  };
  if (closed_) return refuse(base::Error::Failure("the history is closed"));
  const std::vector<MessagePtr>& before = current_->messages();
  std::vector<MessagePtr> after;
  after.reserve(std::min(before.size() + 1, limit_));
  const std::size_t skip = before.size() + 1 > limit_ ? before.size() + 1 - limit_ : 0;
  after.insert(after.end(), before.begin() + static_cast<std::ptrdiff_t>(skip), before.end());
  after.push_back(posted);
  auto version = std::make_shared<const HistoryVersion>(current_->number() + 1, std::move(after));
  if (file_) {
    if (base::Error e = file_->Append(*posted); !e.ok()) return refuse(std::move(e));
  }
  current_ = version;
  if (file_ && file_->records() >= rewrite_at_) {
    // A failed rewrite costs nothing but room: the file goes on growing, and the rewrite is
    // tried again after another `limit_` posts.
    if (base::Error e = file_->Rewrite(version->messages()); !e.ok()) {
      log_.Log("history file: rewriting it failed: " + e.text());
      rewrite_at_ = file_->records() + limit_;
    } else {
      rewrite_at_ = 2 * limit_;
    }
  }
  lock.unlock();
  // The poster's reply was secured before the post counts, so an accepted post always has room
  // for its reply.
  return ReplyHold::Adopt(std::move(version), ReplyKind::kPosted, budget, charged);
}

void ChatHistory::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  file_.reset();
}

}  // namespace server
