// HistoryFile: the chat history kept in a file, in the wire encoding, so that it survives a
// restart.
//
// The file is one unbroken stream of the encoding: the definition of Message, then one value
// message per Message, oldest first. Every Append writes one value message and hands it to the
// system before it returns, so a crash of the server loses no accepted post; a crash in the middle
// of a write leaves at most a torn last record, which the next Open drops.
//
// Open reads the file, keeps the newest messages and writes them to a new file that replaces the
// old one, so the file always starts cleanly with this process's own definition. Rewrite does the
// same while the server runs, to keep the file from growing past the history it stands for. The
// data is written through to the system but not forced to the disk (no fsync per post), so it
// survives a crash of the server, not necessarily one of the machine.
#ifndef TALKERY_SERVER_HISTORY_FILE_H_
#define TALKERY_SERVER_HISTORY_FILE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/result.h"
#include "chat/records.h"
#include "server/logger.h"

namespace server {

class HistoryFile {
 public:
  // Opens the history at `path`, creating it when missing, and puts its newest `keep` messages
  // into `messages`. An unreadable tail no longer than one record of at most `max_record` bytes
  // (a write cut short by a crash) is dropped with a log line; every complete message before it
  // is kept. A longer unreadable part is not a torn record but damage: Open then fails and leaves
  // the file untouched.
  static base::Result<std::unique_ptr<HistoryFile>> Open(const std::string& path, std::size_t keep,
                                                         std::uint64_t max_record, Logger& log,
                                                         std::deque<chat::Message>& messages);
  ~HistoryFile();
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Appends `message`. On failure the file is cut back to where it was, so the message is not
  // kept and the next Append continues a sound file; when even that fails, every later Append
  // fails too.
  base::Error Append(const chat::Message& message);

  // Replaces the file's contents by `messages`, through a new file that is renamed over the old
  // one only once it is complete. On failure the old file stays in use.
  base::Error Rewrite(const std::deque<chat::Message>& messages);

  // Messages in the file.
  std::size_t records() const;

 private:
  class Impl;
  explicit HistoryFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace server

#endif  // TALKERY_SERVER_HISTORY_FILE_H_
