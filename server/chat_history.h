// ChatHistory: the one history that every connection shares, in the order posts were accepted.
//
// It holds at most `limit` messages; a post that would exceed that drops the oldest message. Every
// change makes a new immutable HistoryVersion; readers take the current one and never copy it. The
// messages themselves are shared between versions. Without a store the history lasts as long as
// the process: a post is applied at once, on the calling thread. With a store (Attach,
// history_store.h) every post goes to the store, which keeps it before it counts as accepted or
// becomes visible to readers, and makes every version, in its own order, on a thread of its own:
// the history file of this server (file_store.h) or a Redis stream shared by several servers
// (stream_store.h). All operations are safe from any thread.
#ifndef TALKERY_SERVER_CHAT_HISTORY_H_
#define TALKERY_SERVER_CHAT_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "chat/records.h"
#include "server/byte_budget.h"
#include "server/history_reply.h"
#include "server/logger.h"

namespace server {

class HistoryStore;

using MessagePtr = std::shared_ptr<const chat::Message>;

// The history's messages are kept in chunks: each holds the bytes of many messages, one after
// another as they are in a reply, and the messages themselves. A chunk is filled by posts and
// never changes in the part any version sees; versions share the chunks, so a post makes a new
// version without copying the history (a new list of chunks only when a chunk is added or
// dropped). The bytes of a version's messages are the chunks' stretches in order (Pieces()).
struct HistoryChunk;
struct HistoryChunks;
struct HoldLedger;

// Bytes of a chunk of messages: new chunks are about as large as the history, within these
// bounds; a message larger than that has a chunk of its own size.
inline constexpr std::size_t kHistoryChunkMinBytes = 1024;
inline constexpr std::size_t kHistoryChunkBytes = 32 * 1024;

// One state of the history, immutable. The reply carrying it is the head of its kind, Pieces()
// and kReplyEnd (server/history_reply.h): nothing of it is encoded again.
class HistoryVersion {
 public:
  HistoryVersion(const HistoryVersion&) = delete;
  HistoryVersion& operator=(const HistoryVersion&) = delete;
  ~HistoryVersion();

  std::uint64_t number() const { return number_; }
  // Messages in this version.
  std::size_t size() const { return count_; }
  // The messages' bytes in all, as list elements.
  std::size_t encoded_bytes() const { return bytes_; }
  // The messages, oldest first (a list of shared pointers made for the call: for a store).
  std::vector<MessagePtr> messages() const;
  // The messages as plain records (a copy; for tests).
  std::vector<chat::Message> Copy() const;
  // Appends the stretches of shared bytes that hold the messages, in order.
  void Pieces(std::vector<std::span<const std::uint8_t>>& out) const;

 private:
  friend class ChatHistory;
  friend class ReplyHold;
  HistoryVersion(std::uint64_t number, std::shared_ptr<const HistoryChunks> chunks,
                 std::size_t first, std::size_t last, std::size_t count, std::size_t bytes,
                 std::shared_ptr<HoldLedger> ledger);
  // Calls `f(chunk, from, to)` for the messages [from, to) of each chunk, in order.
  template <typename F>
  void ForEachChunk(F&& f) const;
  // What a hold would charge now: the chunks not held yet and the version itself if not held.
  // With the ledger's mutex held.
  std::size_t UnheldCharge() const;

  const std::uint64_t number_;
  const std::shared_ptr<const HistoryChunks> chunks_;  // null when empty
  const std::size_t first_;  // of the first chunk's messages, the first in this version
  const std::size_t last_;   // of the last chunk's messages, those in this version
  const std::size_t count_;
  const std::size_t bytes_;
  const std::shared_ptr<HoldLedger> ledger_;
  mutable std::size_t holds_ = 0;  // guarded by the ledger's mutex
  mutable ByteBudget* budget_ = nullptr;
};

// A connection's claim on a version's reply until it has been written. A hold charges a budget
// for what it keeps that nothing held keeps already: the chunks of the version's messages (each
// counted once however many held versions share it) and the version itself; the last hold of a
// chunk or version gives its charge back.
class ReplyHold {
 public:
  // A hold when the budget has room (or all it keeps is held already), otherwise nothing.
  static std::optional<ReplyHold> Try(std::shared_ptr<const HistoryVersion> version, ReplyKind kind,
                                      ByteBudget& budget);
  // What a hold of `version` charges now: for a caller that waits for the bytes
  // (ByteBudget::ChargeOrWait) and then adopts them.
  static std::size_t Charge(const HistoryVersion& version, ReplyKind kind);
  // A hold made with `charged` bytes already charged to `budget` by the caller: the charge is set
  // to the hold's real figure.
  static ReplyHold Adopt(std::shared_ptr<const HistoryVersion> version, ReplyKind kind,
                         ByteBudget& budget, std::size_t charged);
  ReplyHold(ReplyHold&& other) noexcept = default;
  ReplyHold& operator=(ReplyHold&& other) noexcept;
  ~ReplyHold();

  const HistoryVersion& version() const { return *version_; }
  ReplyKind kind() const { return kind_; }

 private:
  ReplyHold(std::shared_ptr<const HistoryVersion> version, ReplyKind kind)
      : version_(std::move(version)), kind_(kind) {}
  // Counts a hold on the version and its chunks, recording `budget` where a charge begins; with
  // the ledger's mutex held. What it charges is UnheldCharge() just before.
  static void Take(const HistoryVersion& version, ByteBudget& budget);
  void Drop();

  std::shared_ptr<const HistoryVersion> version_;
  ReplyKind kind_;
};

class ChatHistory {
 public:
  // A history of the newest `limit` of `messages` (a limit of 0 counts as 1), in memory until a
  // store is attached. `log` is borrowed.
  ChatHistory(std::size_t limit, std::vector<chat::Message> messages, Logger& log);
  ~ChatHistory();
  ChatHistory(const ChatHistory&) = delete;
  ChatHistory& operator=(const ChatHistory&) = delete;

  std::shared_ptr<const HistoryVersion> Current() const;
  // Messages kept at most.
  std::size_t limit() const { return limit_; }

  // `done` is called exactly once with the outcome of a post: a hold of the reply of kind kPosted
  // of the version it made, charged to `budget`; nothing when the budget has no room for that
  // reply (nothing was posted); or an error when the message could not be stored or the history
  // is closed (the history stays as it was). It runs on the store's thread, or inline on the
  // calling thread when there is no store; it must not call back into the history directly (post
  // it to the caller's loop). Posts are applied in the order of the calls. `budget` must outlive
  // the call of `done`. When memory runs out in Post itself, std::bad_alloc is left to the caller
  // and `done` is not called.
  using PostDone = std::function<void(base::Result<std::optional<ReplyHold>>)>;
  void Post(chat::Message message, ByteBudget& budget, PostDone done);

  // As above, with `charged` bytes charged to `budget` already by the caller for the reply (at
  // least PostCharge's figure, waited for as long as it took): the post never lacks room, and
  // the charge goes to its reply's hold, or back to the budget when the post fails.
  using ChargedPostDone = std::function<void(base::Result<ReplyHold>)>;
  void Post(chat::Message message, ByteBudget& budget, std::size_t charged, ChargedPostDone done);
  // Whether posts are stored off the calling thread (by a store); otherwise `done` runs inline
  // before Post returns.
  bool has_store() const { return store_ != nullptr; }
  // Bytes to charge for the reply of a post of `message` on the current history: at least what the
  // version it makes charges, unless other posts come first (then the hold adjusts it).
  std::size_t PostCharge(const chat::Message& message) const;

  // Hands every post to `store` from now on, which makes every version with Empty, Append and
  // Replace (see history_store.h). Only once, before any post.
  void Attach(std::unique_ptr<HistoryStore> store);
  // Whether posts go to a store shared with other servers: one that cannot be stored is refused.
  bool shared_store() const;
  // For a store, on the one thread that makes its versions: a version without messages (to load
  // the history anew), the version `base` with `posted` added (see below; `base` must be the
  // newest version made), and making one the current version.
  std::shared_ptr<const HistoryVersion> Empty() const;
  base::Result<std::shared_ptr<const HistoryVersion>> Append(const HistoryVersion& base,
                                                             MessagePtr posted) {
    return Next(base, std::move(posted));
  }
  void Replace(std::shared_ptr<const HistoryVersion> version);

  // The server is stopping: a store refuses the posts that wait for it now (see history_store.h),
  // so that a stop does not wait out an outage of the store. Nothing without a store.
  void Stopping();

  // Closes the history: its store ends its threads and fails the posts still waiting (the history
  // file's store first finishes the post it is storing, then closes the file); later posts fail.
  // Called by the destructor too.
  void Close();

 private:
  // The version `base` with `posted` added at the end (and the oldest dropped beyond the limit).
  // Only the one that posts calls it (under mutex_ without a store, the store's thread with one):
  // it writes the message's bytes into the last chunk past what any published version sees.
  base::Result<std::shared_ptr<const HistoryVersion>> Next(const HistoryVersion& base,
                                                           MessagePtr posted);

  const std::size_t limit_;
  Logger& log_;
  mutable std::mutex mutex_;
  std::shared_ptr<const HistoryVersion> current_;  // guarded by mutex_
  const std::shared_ptr<HoldLedger> ledger_;
  MessageEncoder encoder_;               // used by Next alone
  std::vector<std::uint8_t> encoded_;    // used by Next alone
  bool closed_ = false;                  // guarded by mutex_
  std::unique_ptr<HistoryStore> store_;  // set before any post; then used from any thread
};

}  // namespace server

#endif  // TALKERY_SERVER_CHAT_HISTORY_H_
