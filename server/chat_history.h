// ChatHistory: the one history that every connection shares, in the order posts were accepted.
//
// It holds at most `limit` messages; a post that would exceed that drops the oldest message. Every
// change makes a new immutable HistoryVersion; readers take the current one and never copy it. The
// messages themselves are shared between versions. With a history file every post is stored
// before it counts as accepted or becomes visible to readers, and the file is compacted to the
// history whenever it has grown to twice the limit (at the start too). The file's work, appends and
// compactions, runs on a writer thread of the history's own, never on the caller's: posts wait
// there in the order they were made, and each caller hears of its post when its append returned.
// All operations are safe from any thread.
#ifndef TALKERY_SERVER_CHAT_HISTORY_H_
#define TALKERY_SERVER_CHAT_HISTORY_H_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.h"
#include "chat/records.h"
#include "server/byte_budget.h"
#include "server/history_file.h"
#include "server/logger.h"

namespace server {

class HistoryStore;

using MessagePtr = std::shared_ptr<const chat::Message>;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The two replies that carry a whole history.
enum class ReplyKind : std::uint8_t {
  kHistory,  // GetHistoryReply{History}
  kPosted,   // SendMessageReply{Success: true, History}
};

// One state of the history. Its encoded replies are made at most once each, on first use, and
// shared by every connection that sends them: type numbers are the same for the whole process, so
// a value message is the same bytes on every stream once that stream has had the definitions.
class HistoryVersion {
 public:
  HistoryVersion(std::uint64_t number, std::vector<MessagePtr> messages);
  HistoryVersion(const HistoryVersion&) = delete;
  HistoryVersion& operator=(const HistoryVersion&) = delete;

  std::uint64_t number() const { return number_; }
  const std::vector<MessagePtr>& messages() const { return messages_; }
  // The messages as plain records (a copy; for tests and the history file).
  std::vector<chat::Message> Copy() const;
  // At least the size of either encoded reply of this version.
  std::size_t reply_estimate() const { return estimate_; }

  // What the first hold of the reply of `kind` charges: its size once made, the estimate before,
  // and the version itself. With mutex_ held.
  std::size_t FirstHoldCharge(ReplyKind kind) const;

  // The value message of the reply of `kind` carrying this version, made on the first call. Fails
  // only when the encoder does (or memory runs out: std::bad_alloc is left to the caller).
  base::Result<SharedBytes> Reply(ReplyKind kind) const;

 private:
  friend class ReplyHold;
  struct Encoded {
    SharedBytes bytes;        // empty until made
    std::size_t holds = 0;    // ReplyHolds alive
    std::size_t charged = 0;  // bytes charged to the budget while holds > 0
    ByteBudget* budget = nullptr;
  };

  const std::uint64_t number_;
  const std::vector<MessagePtr> messages_;
  const std::size_t estimate_;
  // What a version held for a reply costs beside the encoded reply: itself and its list.
  const std::size_t overhead_;
  mutable std::mutex mutex_;
  mutable std::array<Encoded, 2> encoded_;  // guarded by mutex_, by ReplyKind
};

// A connection's claim on one encoded reply until it has been written. The first hold on a reply
// charges its size (the estimate until it is made), and that of the version's list of messages, to
// a budget; the last one gives it back. Holds of the same reply share one charge.
class ReplyHold {
 public:
  // A hold when the budget has room (or the reply is held already), otherwise nothing.
  static std::optional<ReplyHold> Try(std::shared_ptr<const HistoryVersion> version, ReplyKind kind,
                                      ByteBudget& budget);
  // What the first hold of that reply charges: for a caller that waits for the bytes
  // (ByteBudget::ChargeOrWait) and then adopts them.
  static std::size_t Charge(const HistoryVersion& version, ReplyKind kind);
  // A hold made with `charged` bytes already charged to `budget` by the caller: they become the
  // reply's charge (set to its real figure), or are given back when the reply is held already.
  static ReplyHold Adopt(std::shared_ptr<const HistoryVersion> version, ReplyKind kind,
                         ByteBudget& budget, std::size_t charged);
  ReplyHold(ReplyHold&& other) noexcept = default;
  ReplyHold& operator=(ReplyHold&& other) noexcept;
  ~ReplyHold();

  const HistoryVersion& version() const { return *version_; }
  ReplyKind kind() const { return kind_; }
  // The encoded reply (made now if it was not yet); the charge becomes its real size.
  base::Result<SharedBytes> Bytes() const;

 private:
  ReplyHold(std::shared_ptr<const HistoryVersion> version, ReplyKind kind)
      : version_(std::move(version)), kind_(kind) {}
  void Drop();

  std::shared_ptr<const HistoryVersion> version_;
  ReplyKind kind_;
};

class ChatHistory {
 public:
  // `file` may be null (a history that lasts as long as the process); `log` is borrowed. With a
  // file, the writer thread starts here (and compacts the file first when it has grown past twice
  // the limit already).
  ChatHistory(std::size_t limit, std::vector<chat::Message> messages,
              std::unique_ptr<HistoryFile> file, Logger& log);
  ~ChatHistory();
  ChatHistory(const ChatHistory&) = delete;
  ChatHistory& operator=(const ChatHistory&) = delete;

  std::shared_ptr<const HistoryVersion> Current() const;

  // `done` is called exactly once with the outcome of a post: a hold of the reply of kind kPosted
  // of the version it made, charged to `budget`; nothing when the budget has no room for that
  // reply (nothing was posted); or an error when the message could not be stored or the history
  // is closed (the history stays as it was). It runs on the writer thread, or inline on the
  // calling thread when there is no file; it must not call back into the history directly (post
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
  // Whether posts are stored off the calling thread (in a file or a store); otherwise `done` runs
  // inline before Post returns.
  bool stores_on_writer() const { return has_file_ || store_ != nullptr; }
  // Bytes to charge for the reply of a post of `message` on the current history: at least what the
  // version it makes charges, unless other posts come first (then the hold adjusts it).
  std::size_t PostCharge(const chat::Message& message) const;

  // Hands every post to `store` from now on, which makes every version with Next and Replace (see
  // history_store.h). Only on a history without a file, before any post.
  void Attach(std::unique_ptr<HistoryStore> store);
  // Whether posts go to a store shared with other servers: one that cannot be stored is refused.
  bool shared_store() const { return store_ != nullptr; }
  // The version `base` with `posted` added at the end (the oldest dropped past the limit).
  std::shared_ptr<const HistoryVersion> Next(const HistoryVersion& base, MessagePtr posted) const;
  // Makes `version` the current one (for a store).
  void Replace(std::shared_ptr<const HistoryVersion> version);
  std::size_t limit() const { return limit_; }

  // Closes the history: the post being stored is finished, those still waiting fail, the writer
  // thread ends and the file is closed; later posts fail. Called by the destructor too.
  void Close();

 private:
  struct PendingPost {
    chat::Message message;
    ByteBudget* budget;
    std::size_t charged;
    ChargedPostDone done;
  };
  // Makes `version` the current one and hands the charge to its reply's hold.
  ReplyHold Publish(std::shared_ptr<const HistoryVersion> version, ByteBudget& budget,
                    std::size_t charged);

  void WriterLoop();
  // Stores one post and reports it; on the writer thread.
  void Store(PendingPost& post);
  // Compacts the file when it has grown to the threshold; on the writer thread.
  void MaybeCompact();

  const std::size_t limit_;
  Logger& log_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<const HistoryVersion> current_;  // guarded by mutex_
  std::deque<PendingPost> queue_;                  // guarded by mutex_
  bool closed_ = false;                            // guarded by mutex_
  // Used by the writer thread alone while it runs.
  std::unique_ptr<HistoryFile> file_;
  const bool has_file_;
  std::size_t compact_at_;  // records in the file that trigger a compaction
  std::thread writer_;
  std::unique_ptr<HistoryStore> store_;  // set before any post; then used from any thread
};

}  // namespace server

#endif  // TALKERY_SERVER_CHAT_HISTORY_H_
