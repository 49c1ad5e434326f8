// ChatHistory: the one history that every connection shares, in the order posts were accepted.
//
// It holds at most `limit` messages; a post that would exceed that drops the oldest message. With
// a history file every post is stored before it counts as accepted, and the file is rewritten
// from the history whenever it has grown to twice the limit. All operations are safe from any
// thread.
#ifndef TALKERY_SERVER_CHAT_HISTORY_H_
#define TALKERY_SERVER_CHAT_HISTORY_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "chat/records.h"
#include "server/history_file.h"
#include "server/logger.h"

namespace server {

class ChatHistory {
 public:
  // `file` may be null (a history that lasts as long as the process); `log` is borrowed.
  ChatHistory(std::size_t limit, std::deque<chat::Message> messages,
              std::unique_ptr<HistoryFile> file, Logger& log);
  ChatHistory(const ChatHistory&) = delete;
  ChatHistory& operator=(const ChatHistory&) = delete;

  std::vector<chat::Message> Snapshot() const;

  // Appends `message` and returns the history after it. Fails, leaving the history as it was,
  // when the message cannot be stored or the history is closed.
  base::Result<std::vector<chat::Message>> Post(chat::Message message);

  // Closes the history file; later posts fail.
  void Close();

 private:
  const std::size_t limit_;
  Logger& log_;
  mutable std::mutex mutex_;
  std::deque<chat::Message> messages_;  // guarded by mutex_
  std::unique_ptr<HistoryFile> file_;   // guarded by mutex_
  std::size_t rewrite_at_;              // guarded by mutex_: file size that triggers a rewrite
  bool closed_ = false;                 // guarded by mutex_
};

}  // namespace server

#endif  // TALKERY_SERVER_CHAT_HISTORY_H_
