// HistoryFile: the chat history kept in a file, in the wire encoding, so that it survives a
// restart.
//
// The file is one unbroken stream of the encoding: the definition of Message, then one value
// message per Message, oldest first. Every Append writes one value message and hands it to the
// system before it returns, so a crash of the server loses no accepted post; a crash in the middle
// of a write leaves at most a torn last record, which the next Open drops.
//
// The file is locked (flock) for as long as it is open, so a second server on the same file
// refuses to start instead of losing posts. Open reads the file, keeps the newest messages and
// writes them to a new file that replaces the old one, so the file always starts cleanly with this
// process's own definition. Rewrite does the same while the server runs, to keep the file from
// growing past the history it stands for: through a new file of a unique name, forced to the disk,
// renamed over the old one, and the directory forced to the disk after it. Appends are written
// through to the system but not forced to the disk (no fsync per post), so they survive a crash of
// the server, not necessarily one of the machine.
#ifndef TALKERY_SERVER_HISTORY_FILE_H_
#define TALKERY_SERVER_HISTORY_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "chat/records.h"
#include "server/logger.h"

namespace server {

class HistoryFile {
 public:
  // Opens and locks the history at `path`, creating it when missing, and puts its newest `keep`
  // messages into `messages`. A torn last record (its count claims more bytes than the file still
  // holds, or the file ends inside its count or after the definitions that precede its value: a
  // write cut short by a crash) is dropped with a log line, and every message before it is kept.
  // Any other unreadable part, a record over `max_record` bytes included, is damage: Open then
  // fails naming the offset, and leaves the file as it is. Fails too when another process holds
  // the lock.
  static base::Result<std::unique_ptr<HistoryFile>> Open(const std::string& path, std::size_t keep,
                                                         std::uint64_t max_record, Logger& log,
                                                         std::vector<chat::Message>& messages);
  ~HistoryFile();
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Appends `message`. On failure the file is cut back to where it was, so the message is not
  // kept and the next Append continues a sound file; when even that fails, every later Append
  // fails too.
  base::Error Append(const chat::Message& message);

  // Replaces the file's contents by `messages`. On failure the old file stays in use.
  base::Error Rewrite(std::span<const std::shared_ptr<const chat::Message>> messages);

  // Messages in the file.
  std::size_t records() const;

 private:
  class Impl;
  explicit HistoryFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace server

#endif  // TALKERY_SERVER_HISTORY_FILE_H_
