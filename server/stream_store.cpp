#include "server/stream_store.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/store_connection.h"
#include "server/stream_entry.h"

namespace server {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxBatch = 256;  // posts appended in one round trip
constexpr auto kBlock = 1000ms;         // how long one XREAD waits for new entries
constexpr auto kReplyTime = 5s;         // beyond that, for a reply of the store to arrive
// Versions kept for posts that the follower read before their poster heard Redis accept them:
// those read since the writer's last answer, while appends are in flight (a version costs a few
// hundred bytes: versions share the history's chunks). Bounds them when other servers post far
// faster than this one's answers come; a post whose version was dropped is acknowledged with the
// current one, which holds it and the posts after it.
constexpr std::size_t kRecent = 1 << 16;

// The time a post's answer needs before the connection's own time-out for the reply.
std::chrono::milliseconds Margin(const Limits& limits) {
  return std::min<std::chrono::milliseconds>(limits.call_timeout / 2, 1s);
}
// How long a post waits for the store to take it: the call time-out less the margin. One the
// store took waits half the margin more to be read back.
std::chrono::milliseconds PostWait(const Limits& limits) {
  return limits.call_timeout - Margin(limits);
}

// What the posting connection keeps of a reply: IDs, statuses and error texts, nothing large.
ReplyLimits CommandReplyLimits() {
  ReplyLimits limits;
  limits.max_string = 256;
  limits.max_elements = 16;
  limits.max_depth = 2;
  limits.max_kept = 1 << 16;
  return limits;
}

// An outage of the store is logged when the first connection finds it gone and when the last one
// finds it back.
class Outage {
 public:
  enum Who : unsigned { kWriter = 1, kFollower = 2 };
  Outage(Logger& log, std::string address, std::chrono::milliseconds wait)
      : log_(log), address_(std::move(address)), wait_(wait) {}

  void Down(Who who, const std::string& why) {
    std::lock_guard lock(mutex_);
    if ((down_ & who) != 0) return;
    const bool first = down_ == 0;
    down_ |= who;
    if (!first) return;
    since_ = StoreClock::now();
    log_.Log("store " + address_ + " unreachable (" + Printable(why, 200) + "): posts wait up to " +
             std::to_string(wait_.count()) +
             " ms for it, then are refused; GetHistory answers from the last history read");
  }
  void Up(Who who) {
    std::lock_guard lock(mutex_);
    if ((down_ & who) == 0) return;
    down_ &= ~who;
    if (down_ != 0) return;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(StoreClock::now() - since_);
    log_.Log("store " + address_ + " reachable again after " + std::to_string(took.count()) +
             " ms");
  }
  bool down(Who who) const {
    std::lock_guard lock(mutex_);
    return (down_ & who) != 0;
  }

 private:
  Logger& log_;
  const std::string address_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  unsigned down_ = 0;  // guarded by mutex_
  StoreClock::time_point since_;
};

class StreamStore final : public HistoryStore {
 public:
  StreamStore(const StreamStoreConfig& config, ChatHistory& history, Logger& log)
      : config_(config),
        history_(history),
        log_(log),
        outage_(log, config.address.Text(), PostWait(config.limits)),
        entry_limits_(EntryReplyLimits(config.limits, config.limits.store_page)) {}
  ~StreamStore() override { Close(); }

  void Start();
  void Post(chat::Message message, ByteBudget& budget, std::size_t charged,
            ChatHistory::ChargedPostDone done) override;
  void Stopping() override;
  void Close() override;
  bool shared() const override { return true; }

 private:
  struct PendingPost : StorePost {
    StoreClock::time_point deadline;
  };
  using VersionPtr = std::shared_ptr<const HistoryVersion>;

  base::Result<std::shared_ptr<StoreConnection>> Connect(const ReplyLimits& limits,
                                                         std::chrono::milliseconds timeout);
  // Waits `wait`, or until the store is closed (then false) or `kicked` is set by Kick (a sign
  // that the store is back, or that posts wait to be read back: no use waiting out a back-off).
  bool Sleep(std::chrono::milliseconds wait, bool& kicked);
  // The writer's Sleep: ends early too when a post waiting (or one made meanwhile) reaches its
  // deadline, so that a back-off never holds a post past the time it may wait.
  bool SleepWriter(std::chrono::milliseconds wait);
  void Kick(bool& kicked);
  void Refuse(PendingPost& post, const std::string& why);
  void Acknowledge(PendingPost& post, VersionPtr version);
  void Deliver(PendingPost& post, base::Result<ReplyHold> outcome);

  // Posting, on the writer thread.
  void WriterLoop();
  // Refuses the posts waiting past their deadline; the earliest deadline of the rest.
  StoreClock::time_point RefuseExpired();
  void AppendBatch(StoreConnection& connection, std::vector<PendingPost>& batch, bool& lost);
  // A post the store accepted as entry `id`: acknowledged once the follower has read it.
  void Accepted(EntryId id, PendingPost post);
  // Refuses the accepted posts not read back by their deadline (the store went away right after
  // it took them): their place in the shared order is not known, so they cannot be acknowledged.
  void ExpireWaiters();

  // Reading, on the follower thread (the first load on the starting one).
  void FollowerLoop();
  base::Error CatchUp(StoreConnection& connection);
  base::Error Reload(StoreConnection& connection);
  base::Error ReadMore(StoreConnection& connection);
  // Makes a version per post of `entries` (after the current one, or after nothing for a
  // reload), publishes the last and acknowledges the posts among them.
  void Apply(std::vector<StreamEntry>& entries, bool reload);

  const StreamStoreConfig config_;
  ChatHistory& history_;
  Logger& log_;
  Outage outage_;
  LogLimiter skipped_;
  LogLimiter refused_;
  const ReplyLimits entry_limits_;

  std::mutex mutex_;
  std::condition_variable wake_;                       // posts to append, or closed
  std::condition_variable closing_;                    // closed, or a kick
  bool kick_writer_ = false;                           // guarded by mutex_
  bool kick_follower_ = false;                         // guarded by mutex_
  bool closed_ = false;                                // guarded by mutex_
  bool stopping_ = false;                              // guarded by mutex_
  std::deque<PendingPost> queue_;                      // guarded by mutex_
  std::map<EntryId, PendingPost> waiters_;             // guarded by mutex_; accepted, not yet read
  std::deque<std::pair<EntryId, VersionPtr>> recent_;  // guarded by mutex_
  std::size_t in_flight_ = 0;                   // guarded by mutex_; appends sent, not yet done
  std::optional<EntryId> last_;                 // guarded by mutex_; the last entry read
  std::shared_ptr<StoreConnection> writing_;    // guarded by mutex_, for Close
  std::shared_ptr<StoreConnection> following_;  // guarded by mutex_, for Close
  std::thread writer_;
  std::thread follower_;
};

base::Result<std::shared_ptr<StoreConnection>> StreamStore::Connect(
    const ReplyLimits& limits, std::chrono::milliseconds timeout) {
  base::Result<std::unique_ptr<StoreConnection>> opened =
      StoreConnection::Open(config_.address, config_.password, timeout, limits);
  if (!opened.ok()) return opened.error();
  return std::shared_ptr<StoreConnection>(std::move(opened).value());
}

bool StreamStore::Sleep(std::chrono::milliseconds wait, bool& kicked) {
  std::unique_lock lock(mutex_);
  closing_.wait_for(lock, wait, [&] { return closed_ || kicked; });
  kicked = false;
  return !closed_;
}

bool StreamStore::SleepWriter(std::chrono::milliseconds wait) {
  const StoreClock::time_point end = StoreClock::now() + wait;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_ || kick_writer_) break;
    // Posts are queued in the order of their deadlines (those put back after a refusal are
    // older, and go first again).
    StoreClock::time_point until = end;
    if (!queue_.empty()) until = std::min(until, queue_.front().deadline);
    for (const auto& [id, post] : waiters_)
      until = std::min(until, post.deadline);
    if (StoreClock::now() >= until) break;
    closing_.wait_until(lock, until);
  }
  kick_writer_ = false;
  return !closed_;
}

void StreamStore::Kick(bool& kicked) {
  {
    std::lock_guard lock(mutex_);
    kicked = true;
  }
  closing_.notify_all();
}

void StreamStore::Deliver(PendingPost& post, base::Result<ReplyHold> outcome) {
  try {
    post.done(std::move(outcome));
  } catch (const std::exception& e) {
    log_.Log(std::string("store: a post's outcome was not delivered: ") + e.what());
  }
}

void StreamStore::Refuse(PendingPost& post, const std::string& why) {
  post.budget->Release(post.charged);
  refused_.Log(log_, "store: a post refused: " + Printable(why, 200));
  Deliver(post, base::Error::Failure(why));
}

void StreamStore::Acknowledge(PendingPost& post, VersionPtr version) {
  Deliver(post,
          ReplyHold::Adopt(std::move(version), ReplyKind::kPosted, *post.budget, post.charged));
}

void StreamStore::Start() {
  // The first load on the starting thread: a server whose store answers serves the shared
  // history from its first connection on.
  base::Result<std::shared_ptr<StoreConnection>> first =
      Connect(entry_limits_, config_.connect_timeout);
  base::Error loaded = first.ok() ? CatchUp(**first) : first.error();
  if (loaded.ok()) {
    std::lock_guard lock(mutex_);
    following_ = *first;
    log_.Log("store " + config_.address.Text() + ": " + std::to_string(history_.Current()->size()) +
             " messages of stream \"" + Printable(config_.key) + "\" loaded");
  } else {
    outage_.Down(Outage::kFollower, loaded.text());
  }
  writer_ = std::thread([this] { WriterLoop(); });
  follower_ = std::thread([this] { FollowerLoop(); });
}

void StreamStore::Post(chat::Message message, ByteBudget& budget, std::size_t charged,
                       ChatHistory::ChargedPostDone done) {
  PendingPost post{{std::move(message), &budget, charged, std::move(done)},
                   StoreClock::now() + PostWait(config_.limits)};
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && !stopping_) {
      queue_.push_back(std::move(post));
      wake_.notify_one();
      closing_.notify_all();  // a writer in a back-off wakes by this post's deadline
      return;
    }
  }
  post.Fail(base::Error::Failure("the server is stopping"));
}

void StreamStore::Stopping() {
  std::deque<PendingPost> queued;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queued.swap(queue_);
    const auto soon = StoreClock::now() + 1s;
    for (auto& [id, post] : waiters_)
      post.deadline = std::min(post.deadline, soon);
  }
  for (PendingPost& post : queued)
    Refuse(post, "the server is stopping");
}

void StreamStore::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ && !writer_.joinable() && !follower_.joinable()) return;
    closed_ = true;
    if (writing_) writing_->Interrupt();
    if (following_) following_->Interrupt();
  }
  wake_.notify_all();
  closing_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (follower_.joinable()) follower_.join();
  std::deque<PendingPost> queued;
  std::map<EntryId, PendingPost> waiting;
  {
    std::lock_guard lock(mutex_);
    queued.swap(queue_);
    waiting.swap(waiters_);
    recent_.clear();
  }
  for (PendingPost& post : queued)
    Refuse(post, std::string(kHistoryClosed));
  for (auto& [id, post] : waiting)
    Refuse(post, "the history closed before the post was read back");
}

StoreClock::time_point StreamStore::RefuseExpired() {
  ExpireWaiters();
  const auto now = StoreClock::now();
  std::vector<PendingPost> expired;
  StoreClock::time_point earliest = StoreClock::time_point::max();
  {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->deadline <= now) {
        expired.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        earliest = std::min(earliest, it->deadline);
        ++it;
      }
    }
    for (const auto& [id, post] : waiters_)
      earliest = std::min(earliest, post.deadline);
  }
  for (PendingPost& post : expired)
    Refuse(post, "the store did not accept the post within the call time-out");
  return earliest;
}

void StreamStore::WriterLoop() {
  Backoff backoff(50ms, config_.longest_backoff);
  std::shared_ptr<StoreConnection> connection;
  for (;;) {
    try {
      {
        std::unique_lock lock(mutex_);
        // While the store is away the writer goes on trying, posts or not, so that the outage's
        // end is noticed (and logged) by itself.
        // Posts taken by the store expire while they wait to be read back: looked at often then.
        wake_.wait_for(lock, waiters_.empty() ? 1000ms : 20ms, [&] {
          return closed_ || !queue_.empty() || (!connection && outage_.down(Outage::kWriter));
        });
        if (closed_) break;
      }
      // Whatever the writer waits for, it is back by the time the first post must be answered.
      const StoreClock::time_point earliest = RefuseExpired();
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty() && (connection || !outage_.down(Outage::kWriter))) continue;
      }
      const auto left = [&](std::chrono::milliseconds most) {
        if (earliest == StoreClock::time_point::max()) return most;
        const auto until =
            std::chrono::duration_cast<std::chrono::milliseconds>(earliest - StoreClock::now());
        return std::max(1ms, std::min(most, until));
      };
      if (!connection) {
        base::Result<std::shared_ptr<StoreConnection>> opened =
            Connect(CommandReplyLimits(), left(config_.connect_timeout));
        // A connection counts once it has answered.
        base::Result<StoreReply> pong =
            opened.ok() ? (*opened)->Call({"PING"}, StoreClock::now() + left(kReplyTime))
                        : base::Result<StoreReply>(opened.error());
        if (!pong.ok() || pong->is_error()) {
          outage_.Down(Outage::kWriter, pong.ok() ? pong->text : pong.error().text());
          if (!SleepWriter(left(backoff.Next()))) break;
          continue;
        }
        connection = std::move(opened).value();
        outage_.Up(Outage::kWriter);
        backoff.Reset();
        Kick(kick_follower_);
        std::lock_guard lock(mutex_);
        if (closed_) break;
        writing_ = connection;
      }
      std::vector<PendingPost> batch;
      {
        std::lock_guard lock(mutex_);
        while (!queue_.empty() && batch.size() < kMaxBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        in_flight_ += batch.size();
      }
      if (batch.empty()) continue;
      bool lost = false;
      const std::size_t sent = batch.size();
      AppendBatch(*connection, batch, lost);
      {
        std::lock_guard lock(mutex_);
        in_flight_ -= sent;
        if (in_flight_ == 0) recent_.clear();
        // Posts the store answered with an error go first again, in their order.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
          queue_.push_front(std::move(*it));
        if (lost) writing_.reset();
      }
      if (lost) {
        connection.reset();
      } else if (!batch.empty()) {
        // The store refused them for now (loading its data, out of memory, ...): tried again
        // after a pause, until their deadline.
        if (!SleepWriter(backoff.Next())) break;
      } else {
        backoff.Reset();
      }
    } catch (const std::exception& e) {
      // Out of memory taking posts from the queue or making commands: they stay queued (or are
      // refused at their deadline), and the writer goes on.
      try {
        log_.Log(std::string("store: posting: ") + e.what());
      } catch (...) {
      }
      if (!SleepWriter(100ms)) break;
    }
  }
}

void StreamStore::AppendBatch(StoreConnection& connection, std::vector<PendingPost>& batch,
                              bool& lost) {
  std::vector<StoreCommand> commands;
  commands.reserve(batch.size());
  for (const PendingPost& post : batch)
    commands.push_back(AppendCommand(config_.key, post.message,
                                     config_.limits.max_history + config_.limits.store_trim_slack));
  // The answers are awaited no longer than the posts' connections wait for theirs.
  StoreClock::time_point deadline = StoreClock::now() + kReplyTime;
  for (const PendingPost& post : batch)
    deadline = std::min(deadline, post.deadline + Margin(config_.limits) / 2);
  bool started = false;
  if (base::Error e = connection.Send(commands, deadline, &started); !e.ok()) {
    lost = true;
    outage_.Down(Outage::kWriter, e.text());
    if (!started) return;  // nothing reached the store: all of them are tried again
    for (PendingPost& post : batch)
      Refuse(post, "the connection to the store was cut after the post was sent");
    batch.clear();
    return;
  }
  std::vector<PendingPost> again;
  std::size_t answered = 0;
  for (; answered < batch.size(); ++answered) {
    PendingPost& post = batch[answered];
    base::Result<StoreReply> reply = connection.Read(deadline);
    if (!reply.ok()) {
      lost = true;
      outage_.Down(Outage::kWriter, reply.error().text());
      break;
    }
    std::optional<EntryId> id;
    if (reply->type == StoreReply::Type::kString) id = ParseEntryId(reply->text);
    if (id) {
      Accepted(*id, std::move(post));
    } else if (reply->is_error()) {
      refused_.Log(log_, "store: an append was refused: " + Printable(reply->text, 200));
      again.push_back(std::move(post));
    } else {
      // Not what XADD answers: whether the store holds the post is not known.
      Refuse(post, "the store answered an append with something else than an entry ID");
    }
  }
  // Sent, with no answer: the store may hold them. Refused, never sent again.
  for (std::size_t i = answered; i < batch.size(); ++i)
    Refuse(batch[i], "the connection to the store was cut before it answered");
  batch = std::move(again);
}

void StreamStore::ExpireWaiters() {
  const auto now = StoreClock::now();
  std::vector<PendingPost> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (PendingPost& post : expired)
    Refuse(post, "the store took the post but it could not be read back within the call time-out");
}

void StreamStore::Accepted(EntryId id, PendingPost post) {
  VersionPtr version;
  {
    std::lock_guard lock(mutex_);
    if (!last_ || id > *last_) {
      post.deadline += Margin(config_.limits) / 2;
      waiters_.emplace(id, std::move(post));
      kick_follower_ = true;  // if it waits out a back-off, the store is back
      closing_.notify_all();
      return;
    }
    // The follower read it already. The writer hears of its entries in the stream's order, so
    // what the follower kept before this one is of no more use.
    while (!recent_.empty() && recent_.front().first < id)
      recent_.pop_front();
    if (!recent_.empty() && recent_.front().first == id) {
      version = std::move(recent_.front().second);
      recent_.pop_front();
    }
  }
  // The follower went past it without reading it (the stream lost it first: trimmed while this
  // server fell behind), or read it too long ago to have kept its version: its place in the
  // order is not known, and the current version may not hold it.
  if (!version) {
    Refuse(post, "the store took the post but it was gone from the stream before it was read back");
    return;
  }
  Acknowledge(post, std::move(version));
}

void StreamStore::FollowerLoop() {
  Backoff backoff(50ms, config_.longest_backoff);
  std::shared_ptr<StoreConnection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = following_;
  }
  for (;;) {
    try {
      base::Error e;
      if (!connection) {
        base::Result<std::shared_ptr<StoreConnection>> opened =
            Connect(entry_limits_, config_.connect_timeout);
        if (opened.ok()) {
          connection = std::move(opened).value();
          e = CatchUp(*connection);
        } else {
          e = opened.error();
        }
        std::lock_guard lock(mutex_);
        if (closed_) break;
        following_ = connection;
      }
      while (e.ok()) {
        {
          std::lock_guard lock(mutex_);
          if (closed_) break;
        }
        e = ReadMore(*connection);
        if (e.ok() && outage_.down(Outage::kFollower)) {
          // Back once a read has gone through, not merely connected.
          outage_.Up(Outage::kFollower);
          backoff.Reset();
          Kick(kick_writer_);
        }
      }
      {
        std::lock_guard lock(mutex_);
        if (closed_) break;
        following_.reset();
      }
      connection.reset();
      outage_.Down(Outage::kFollower, e.text());
      if (!Sleep(backoff.Next(), kick_follower_)) break;
    } catch (const std::exception& e) {
      try {
        log_.Log(std::string("store: reading: ") + e.what());
      } catch (...) {
      }
      connection.reset();
      if (!Sleep(100ms, kick_follower_)) break;
    }
  }
}

base::Error StreamStore::CatchUp(StoreConnection& connection) {
  std::optional<EntryId> last;
  {
    std::lock_guard lock(mutex_);
    last = last_;
  }
  if (!last) return Reload(connection);
  // Going on from the last entry read needs it to be there still: otherwise the entries between
  // are gone, and the history is the stream's newest entries instead.
  base::Result<StoreReply> reply = connection.Call(
      {"XRANGE", config_.key, last->Text(), last->Text()}, StoreClock::now() + kReplyTime);
  if (!reply.ok()) return reply.error();
  base::Result<std::vector<StreamEntry>> entries = DecodeEntries(*reply, config_.limits);
  if (!entries.ok()) return entries.error();
  if (entries->size() == 1) return {};
  log_.Log("store: the stream no longer holds the last entry read (" + last->Text() +
           "): loading its newest entries");
  return Reload(connection);
}

base::Error StreamStore::Reload(StoreConnection& connection) {
  // Newest first, a page at a time, up to the history's limit.
  const std::size_t limit = config_.limits.max_history;
  std::vector<StreamEntry> newest;
  std::string end = "+";
  while (newest.size() < limit) {
    const std::size_t count = std::min(config_.limits.store_page, limit - newest.size());
    base::Result<StoreReply> reply =
        connection.Call({"XREVRANGE", config_.key, end, "-", "COUNT", std::to_string(count)},
                        StoreClock::now() + kReplyTime);
    if (!reply.ok()) return reply.error();
    base::Result<std::vector<StreamEntry>> page = DecodeEntries(*reply, config_.limits);
    if (!page.ok()) return page.error();
    for (StreamEntry& entry : *page) {
      if (!entry.id || (!newest.empty() && *entry.id >= *newest.back().id)) {
        return base::Error::Failure("the store listed entries without IDs or out of order");
      }
      newest.push_back(std::move(entry));
    }
    if (page->size() < count) break;
    end = "(" + newest.back().id->Text();
  }
  std::reverse(newest.begin(), newest.end());
  Apply(newest, true);
  return {};
}

base::Error StreamStore::ReadMore(StoreConnection& connection) {
  std::string from = "0-0";
  {
    std::lock_guard lock(mutex_);
    if (last_) from = last_->Text();
  }
  base::Result<StoreReply> reply =
      connection.Call({"XREAD", "COUNT", std::to_string(config_.limits.store_page), "BLOCK",
                       std::to_string(kBlock.count()), "STREAMS", config_.key, from},
                      StoreClock::now() + kBlock + kReplyTime);
  if (!reply.ok()) return reply.error();
  if (reply->type == StoreReply::Type::kNil) return {};  // nothing new within the wait
  if (reply->is_error()) return base::Error::Failure("the store answered: " + reply->text);
  if (reply->type != StoreReply::Type::kArray || reply->elements.size() != 1 ||
      reply->elements[0].type != StoreReply::Type::kArray ||
      reply->elements[0].elements.size() != 2) {
    return base::Error::Failure("the store answered a read with something else than a stream");
  }
  base::Result<std::vector<StreamEntry>> entries =
      DecodeEntries(reply->elements[0].elements[1], config_.limits);
  if (!entries.ok()) return entries.error();
  if (entries->empty()) return {};
  std::optional<EntryId> previous = std::nullopt;
  {
    std::lock_guard lock(mutex_);
    previous = last_;
  }
  for (const StreamEntry& entry : *entries) {
    // Without IDs in order the follower cannot go on from them.
    if (!entry.id || (previous && *entry.id <= *previous)) {
      return base::Error::Failure("the store listed entries without IDs or out of order");
    }
    previous = entry.id;
  }
  Apply(*entries, false);
  return {};
}

void StreamStore::Apply(std::vector<StreamEntry>& entries, bool reload) {
  VersionPtr version = reload ? history_.Empty() : history_.Current();
  std::vector<std::pair<EntryId, VersionPtr>> made;
  made.reserve(entries.size());
  for (StreamEntry& entry : entries) {
    if (!entry.post) {
      skipped_.Log(log_, "store: entry " + entry.id->Text() + " skipped: " + entry.problem);
      continue;
    }
    base::Result<VersionPtr> next =
        history_.Append(*version, std::make_shared<const chat::Message>(std::move(*entry.post)));
    if (!next.ok()) {
      skipped_.Log(log_, "store: entry " + entry.id->Text() +
                             " skipped: it cannot be encoded: " + next.error().text());
      continue;
    }
    version = std::move(next).value();
    made.emplace_back(*entry.id, version);
  }
  if (reload || !made.empty()) history_.Replace(version);
  std::vector<std::pair<PendingPost, VersionPtr>> acknowledged;
  std::vector<PendingPost> passed;
  {
    std::lock_guard lock(mutex_);
    if (!entries.empty()) {
      last_ = entries.back().id;
    } else if (reload) {
      last_.reset();  // an empty stream: read from its start, whatever IDs come
    }
    for (auto& [id, made_version] : made) {
      auto waiter = waiters_.find(id);
      if (waiter != waiters_.end()) {
        acknowledged.emplace_back(std::move(waiter->second), made_version);
        waiters_.erase(waiter);
      } else if (in_flight_ > 0) {
        recent_.emplace_back(id, made_version);
        if (recent_.size() > kRecent) recent_.pop_front();
      }
    }
    // Accepted posts the follower went past without reading them: the stream lost them before
    // they were read (trimmed while this server fell behind, or a reload of the newest entries
    // past them). Their place in the shared order is not known, and no version holds them.
    while (!waiters_.empty() && last_ && waiters_.begin()->first <= *last_) {
      passed.push_back(std::move(waiters_.begin()->second));
      waiters_.erase(waiters_.begin());
    }
  }
  for (auto& [post, made_version] : acknowledged)
    Acknowledge(post, std::move(made_version));
  for (PendingPost& post : passed)
    Refuse(post, "the store took the post but it was gone from the stream before it was read back");
}

}  // namespace

std::unique_ptr<HistoryStore> OpenStreamStore(const StreamStoreConfig& config, ChatHistory& history,
                                              Logger& log) {
  auto store = std::make_unique<StreamStore>(config, history, log);
  store->Start();
  return store;
}

base::Result<std::string> ReadStorePassword(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::Failure("cannot read the store's password file " + path);
  std::string password;
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    return base::Error::Failure("the store's password file " + path + " has an empty first line");
  }
  return password;
}

}  // namespace server
