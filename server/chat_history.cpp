#include "server/chat_history.h"

#include <utility>

namespace server {

ChatHistory::ChatHistory(std::size_t limit, std::deque<chat::Message> messages,
                         std::unique_ptr<HistoryFile> file, Logger& log)
    : limit_(limit > 0 ? limit : 1),
      log_(log),
      messages_(std::move(messages)),
      file_(std::move(file)),
      rewrite_at_(2 * limit_) {
  while (messages_.size() > limit_)
    messages_.pop_front();
}

std::vector<chat::Message> ChatHistory::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {messages_.begin(), messages_.end()};
}

base::Result<std::vector<chat::Message>> ChatHistory::Post(chat::Message message) {
  std::lock_guard lock(mutex_);
  if (closed_) return base::Error::Failure("the history is closed");
  if (file_) {
    if (base::Error e = file_->Append(message); !e.ok()) return e;
  }
  messages_.push_back(std::move(message));
  if (messages_.size() > limit_) messages_.pop_front();
  if (file_ && file_->records() >= rewrite_at_) {
    // A failed rewrite costs nothing but room: the file goes on growing, and the rewrite is
    // tried again after another `limit_` posts.
    if (base::Error e = file_->Rewrite(messages_); !e.ok()) {
      log_.Log("history file: rewriting it failed: " + e.text());
      rewrite_at_ = file_->records() + limit_;
    } else {
      rewrite_at_ = 2 * limit_;
    }
  }
  return std::vector<chat::Message>(messages_.begin(), messages_.end());
}

void ChatHistory::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  file_.reset();
}

}  // namespace server
