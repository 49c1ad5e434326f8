#include "server/chat_history.h"

#include <algorithm>
#include <utility>

#include "server/history_store.h"
#include "wire/byte_io.h"
#include "wire/stream_encoder.h"

namespace server {

// One message in a chunk: the message and where its bytes end in the chunk's bytes.
struct ChunkEntry {
  MessagePtr message;
  std::size_t end = 0;
};

// Written only by the one that posts, and only past the messages of every published version; a
// version reads only its own messages, so readers and the writer never touch the same bytes.
struct HistoryChunk {
  // The size of a new chunk: about the bytes of the history so far, within the bounds, and
  // large enough for the message that starts it; room for messages of the history's average size
  // and a quarter more.
  struct Size {
    std::size_t bytes;
    std::size_t messages;
  };
  static Size For(std::size_t history_bytes, std::size_t history_messages, std::size_t message) {
    const std::size_t bytes =
        std::max(message, std::clamp(history_bytes, kHistoryChunkMinBytes, kHistoryChunkBytes));
    const std::size_t average =
        history_messages > 0 ? history_bytes / history_messages : std::max<std::size_t>(message, 1);
    return {bytes, std::max<std::size_t>(4, bytes / std::max<std::size_t>(average, 8) * 5 / 4)};
  }
  // The memory a chunk takes, charged while it is held.
  static std::size_t Footprint(Size size) {
    return sizeof(HistoryChunk) + size.bytes + size.messages * sizeof(ChunkEntry);
  }

  explicit HistoryChunk(Size size)
      : capacity(size.bytes),
        max_messages(size.messages),
        bytes(std::make_unique_for_overwrite<std::uint8_t[]>(size.bytes)),
        entries(std::make_unique<ChunkEntry[]>(size.messages)) {}

  // Where message `i`'s bytes begin.
  std::size_t Begin(std::size_t i) const { return i == 0 ? 0 : entries[i - 1].end; }
  // Whether `message` bytes fit after the first `used` messages.
  bool Fits(std::size_t used, std::size_t message) const {
    return used < max_messages && capacity - Begin(used) >= message;
  }
  std::size_t footprint() const { return Footprint({capacity, max_messages}); }

  const std::size_t capacity;
  const std::size_t max_messages;
  const std::unique_ptr<std::uint8_t[]> bytes;
  const std::unique_ptr<ChunkEntry[]> entries;
  // Guarded by the ledger's mutex.
  std::size_t holds = 0;
  ByteBudget* budget = nullptr;
};

// The chunks of one or more versions, oldest first, with the number of messages each holds; the
// last one's figure is that of the version that made the list (later versions may have more).
struct HistoryChunks {
  struct Slot {
    std::shared_ptr<HistoryChunk> chunk;
    std::size_t messages;
  };
  std::vector<Slot> slots;
  std::size_t footprint = 0;  // of the chunks
};

// The lock under which holds are counted, shared by a history's versions.
struct HoldLedger {
  std::mutex mutex;
};

namespace {

// What a version charges beside its chunks.
constexpr std::size_t kVersionFootprint = sizeof(HistoryVersion) + 64;

std::shared_ptr<HistoryChunks> MakeChunks(std::vector<HistoryChunks::Slot> slots) {
  auto chunks = std::make_shared<HistoryChunks>();
  chunks->slots = std::move(slots);
  for (const HistoryChunks::Slot& slot : chunks->slots)
    chunks->footprint += slot.chunk->footprint();
  return chunks;
}

}  // namespace

HistoryVersion::HistoryVersion(std::uint64_t number, std::shared_ptr<const HistoryChunks> chunks,
                               std::size_t first, std::size_t last, std::size_t count,
                               std::size_t bytes, std::shared_ptr<HoldLedger> ledger)
    : number_(number),
      chunks_(std::move(chunks)),
      first_(first),
      last_(last),
      count_(count),
      bytes_(bytes),
      ledger_(std::move(ledger)) {}

HistoryVersion::~HistoryVersion() = default;

template <typename F>
void HistoryVersion::ForEachChunk(F&& f) const {
  if (count_ == 0) return;
  const std::vector<HistoryChunks::Slot>& slots = chunks_->slots;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::size_t from = i == 0 ? first_ : 0;
    const std::size_t to = i + 1 == slots.size() ? last_ : slots[i].messages;
    f(*slots[i].chunk, from, to);
  }
}

std::vector<MessagePtr> HistoryVersion::messages() const {
  std::vector<MessagePtr> messages;
  messages.reserve(count_);
  ForEachChunk([&](const HistoryChunk& chunk, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      messages.push_back(chunk.entries[i].message);
  });
  return messages;
}

std::vector<chat::Message> HistoryVersion::Copy() const {
  std::vector<chat::Message> copy;
  copy.reserve(count_);
  ForEachChunk([&](const HistoryChunk& chunk, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      copy.push_back(*chunk.entries[i].message);
  });
  return copy;
}

void HistoryVersion::Pieces(std::vector<std::span<const std::uint8_t>>& out) const {
  ForEachChunk([&](const HistoryChunk& chunk, std::size_t from, std::size_t to) {
    if (from == to) return;
    const std::size_t begin = chunk.Begin(from);
    out.emplace_back(chunk.bytes.get() + begin, chunk.entries[to - 1].end - begin);
  });
}

std::size_t HistoryVersion::UnheldCharge() const {
  std::size_t charge = holds_ == 0 ? kVersionFootprint : 0;
  ForEachChunk([&](const HistoryChunk& chunk, std::size_t, std::size_t) {
    if (chunk.holds == 0) charge += chunk.footprint();
  });
  return charge;
}

void ReplyHold::Take(const HistoryVersion& version, ByteBudget& budget) {
  if (version.holds_++ == 0) version.budget_ = &budget;
  if (version.count_ == 0) return;
  for (const HistoryChunks::Slot& slot : version.chunks_->slots) {
    HistoryChunk& chunk = *slot.chunk;
    if (chunk.holds++ == 0) chunk.budget = &budget;
  }
}

std::optional<ReplyHold> ReplyHold::Try(std::shared_ptr<const HistoryVersion> version,
                                        ReplyKind kind, ByteBudget& budget) {
  {
    std::lock_guard lock(version->ledger_->mutex);
    const std::size_t charge = version->UnheldCharge();
    if (charge > 0 && !budget.TryCharge(charge)) return std::nullopt;
    Take(*version, budget);
  }
  return ReplyHold(std::move(version), kind);
}

std::size_t ReplyHold::Charge(const HistoryVersion& version, ReplyKind) {
  std::lock_guard lock(version.ledger_->mutex);
  return version.UnheldCharge();
}

ReplyHold ReplyHold::Adopt(std::shared_ptr<const HistoryVersion> version, ReplyKind kind,
                           ByteBudget& budget, std::size_t charged) {
  {
    std::lock_guard lock(version->ledger_->mutex);
    const std::size_t charge = version->UnheldCharge();
    if (charge != charged) budget.Adjust(charged, charge);
    Take(*version, budget);
  }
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
    const HistoryVersion& version = *version_;
    std::lock_guard lock(version.ledger_->mutex);
    // The chunks are those Take counted: the version's list never changes.
    if (version.count_ > 0) {
      for (const HistoryChunks::Slot& slot : version.chunks_->slots) {
        HistoryChunk& chunk = *slot.chunk;
        if (--chunk.holds == 0) chunk.budget->Release(chunk.footprint());
      }
    }
    if (--version.holds_ == 0) version.budget_->Release(kVersionFootprint);
  }
  version_.reset();
}

ChatHistory::ChatHistory(std::size_t limit, std::vector<chat::Message> messages, Logger& log)
    : limit_(limit > 0 ? limit : 1), log_(log), ledger_(std::make_shared<HoldLedger>()) {
  const std::size_t skip = messages.size() > limit_ ? messages.size() - limit_ : 0;
  current_ =
      std::shared_ptr<const HistoryVersion>(new HistoryVersion(0, nullptr, 0, 0, 0, 0, ledger_));
  for (std::size_t i = skip; i < messages.size(); ++i) {
    auto next = Next(*current_, std::make_shared<const chat::Message>(std::move(messages[i])));
    if (!next.ok()) {
      log_.Log("history: a message could not be encoded and is left out: " + next.error().text());
      continue;
    }
    current_ = std::move(next).value();
  }
}

ChatHistory::~ChatHistory() {
  Close();
}

std::shared_ptr<const HistoryVersion> ChatHistory::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

base::Result<std::shared_ptr<const HistoryVersion>> ChatHistory::Next(const HistoryVersion& base,
                                                                      MessagePtr posted) {
  if (base::Error e = encoder_.Encode(*posted, encoded_); !e.ok()) return e;
  std::shared_ptr<const HistoryChunks> chunks = base.chunks_;
  std::size_t first = base.first_;
  std::size_t last = base.last_;
  std::size_t count = base.count_;
  std::size_t bytes = base.bytes_;

  // Into the last chunk when it has room past the messages of `base` (those of a post that was
  // not published are written over), else into a new one.
  HistoryChunk* tail = count > 0 ? chunks->slots.back().chunk.get() : nullptr;
  if (tail == nullptr || !tail->Fits(last, encoded_.size())) {
    std::vector<HistoryChunks::Slot> slots;
    if (count > 0) {
      slots.reserve(chunks->slots.size() + 1);
      slots = chunks->slots;
      slots.back().messages = last;
    } else {
      first = 0;
    }
    slots.push_back(
        {std::make_shared<HistoryChunk>(HistoryChunk::For(bytes, count, encoded_.size())), 0});
    tail = slots.back().chunk.get();
    last = 0;
    chunks = MakeChunks(std::move(slots));
  }
  const std::size_t begin = tail->Begin(last);
  std::copy(encoded_.begin(), encoded_.end(), tail->bytes.get() + begin);
  tail->entries[last] = {std::move(posted), begin + encoded_.size()};
  ++last;
  ++count;
  bytes += encoded_.size();

  if (count > limit_) {
    // The oldest message goes; with it its chunk once that holds none of the history.
    const HistoryChunks::Slot& oldest = chunks->slots.front();
    const bool alone = chunks->slots.size() == 1;
    const std::size_t in_oldest = alone ? last : oldest.messages;
    bytes -= oldest.chunk->entries[first].end - oldest.chunk->Begin(first);
    ++first;
    --count;
    if (first == in_oldest && !alone) {
      chunks = MakeChunks({chunks->slots.begin() + 1, chunks->slots.end()});
      first = 0;
    }
  }
  return std::shared_ptr<const HistoryVersion>(
      new HistoryVersion(base.number() + 1, std::move(chunks), first, last, count, bytes, ledger_));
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
  // The version a post makes has the current one's chunks at most, and a new one unless the
  // message fits the last. A message's bytes are at most its texts, their lengths, the field
  // numbers and the end marker.
  const HistoryVersion& v = *current_;
  const std::size_t bytes = message.Sender.size() + message.Content.size() + 24;
  std::size_t charge = kVersionFootprint;
  if (v.count_ > 0) charge += v.chunks_->footprint;
  if (v.count_ == 0 || !v.chunks_->slots.back().chunk->Fits(v.last_, bytes)) {
    charge += HistoryChunk::Footprint(HistoryChunk::For(v.bytes_, v.count_, bytes));
  }
  return charge;
}

void ChatHistory::Attach(std::unique_ptr<HistoryStore> store) {
  store_ = std::move(store);
}

bool ChatHistory::shared_store() const {
  return store_ != nullptr && store_->shared();
}

std::shared_ptr<const HistoryVersion> ChatHistory::Empty() const {
  return std::shared_ptr<const HistoryVersion>(
      new HistoryVersion(Current()->number() + 1, nullptr, 0, 0, 0, 0, ledger_));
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
  StorePost post{std::move(message), &budget, charged, std::move(done)};
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    post.Fail(base::Error::Failure(std::string(kHistoryClosed)));
    return;
  }
  // Nothing to store: the post is made here, at once, under the lock so that posts made at the
  // same time each build on the other.
  base::Result<std::shared_ptr<const HistoryVersion>> version =
      Next(*current_, std::make_shared<const chat::Message>(std::move(post.message)));
  if (!version.ok()) {
    lock.unlock();
    post.Fail(version.error());
    return;
  }
  current_ = *version;
  lock.unlock();
  post.done(ReplyHold::Adopt(std::move(version).value(), ReplyKind::kPosted, budget, charged));
}

void ChatHistory::Stopping() {
  if (store_) store_->Stopping();
}

void ChatHistory::Close() {
  if (store_) store_->Close();
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace server
