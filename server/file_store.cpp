#include "server/file_store.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace server {
namespace {

class FileStore final : public HistoryStore {
 public:
  FileStore(std::unique_ptr<HistoryFile> file, ChatHistory& history, Logger& log)
      : history_(history),
        log_(log),
        limit_(history.limit()),
        file_(std::move(file)),
        compact_at_(2 * limit_) {}
  ~FileStore() override { Close(); }

  void Start() {
    writer_ = std::thread([this] { WriterLoop(); });
  }
  void Post(chat::Message message, ByteBudget& budget, std::size_t charged,
            ChatHistory::ChargedPostDone done) override;
  void Stopping() override {}  // the post in hand ends by itself, and Close fails the rest
  void Close() override;
  bool shared() const override { return false; }

 private:
  using PendingPost = StorePost;

  void WriterLoop();
  // Stores one post and reports it; on the writer thread.
  void Store(PendingPost& post);
  // Compacts the file when it has grown to the threshold; on the writer thread.
  void MaybeCompact();

  ChatHistory& history_;
  Logger& log_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PendingPost> queue_;  // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
  // Used by the writer thread alone while it runs.
  std::unique_ptr<HistoryFile> file_;
  std::size_t compact_at_;  // records in the file that trigger a compaction
  std::thread writer_;
};

void FileStore::Post(chat::Message message, ByteBudget& budget, std::size_t charged,
                     ChatHistory::ChargedPostDone done) {
  PendingPost post{std::move(message), &budget, charged, std::move(done)};
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    post.Fail(base::Error::Failure(std::string(kHistoryClosed)));
    return;
  }
  queue_.push_back(std::move(post));
  lock.unlock();
  wake_.notify_one();
}

void FileStore::WriterLoop() {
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
    try {
      post.Fail(base::Error::Failure(std::string(kHistoryClosed)));
    } catch (...) {
      // The caller is told nothing more; it is going away with the server.
    }
  }
}

void FileStore::Store(PendingPost& post) {
  base::Result<ReplyHold> outcome = base::Error::Failure("out of memory");
  bool charge_spent = false;
  try {
    // Everything that takes memory is made before the append: once it has returned, the post
    // is published without anything left to fail. Only this thread changes the current version.
    auto posted = std::make_shared<const chat::Message>(std::move(post.message));
    base::Result<std::shared_ptr<const HistoryVersion>> version =
        history_.Append(*history_.Current(), posted);
    if (!version.ok()) {
      outcome = version.error();
    } else if (base::Error e = file_->Append(*posted); !e.ok()) {
      outcome = std::move(e);
    } else {
      charge_spent = true;
      history_.Replace(*version);
      // The poster's reply was secured before the post counted, so an accepted post always has
      // room for its reply.
      outcome = ReplyHold::Adopt(std::move(version).value(), ReplyKind::kPosted, *post.budget,
                                 post.charged);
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

void FileStore::MaybeCompact() {
  if (file_->records() < compact_at_) return;
  // The file's newest messages are the current version's: only this thread stores posts.
  const std::shared_ptr<const HistoryVersion> version = history_.Current();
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
    log_.Log("history file: compacted to " + std::to_string(version->size()) + " messages in " +
             std::to_string(took.count()) + " ms");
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

void FileStore::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  file_.reset();
}

}  // namespace

std::unique_ptr<HistoryStore> OpenFileStore(std::unique_ptr<HistoryFile> file, ChatHistory& history,
                                            Logger& log) {
  auto store = std::make_unique<FileStore>(std::move(file), history, log);
  store->Start();
  return store;
}

}  // namespace server
