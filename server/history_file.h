// HistoryFile: the chat history kept in a file, in the wire encoding, so that it survives a
// restart.
//
// The file is one unbroken stream of the encoding: the definition of Message, then one value
// message per Message, oldest first. Every Append writes one value message and hands it to the
// system before it returns, so a crash of the server loses no accepted post; a crash in the middle
// of a write leaves at most a torn tail, which the next Open cuts off.
//
// The file is locked (flock) for as long as it is open, so a second server on the same file
// refuses to start instead of losing posts. Open reads the file and goes on appending to it as it
// is, against the definition already at its start: starting needs no room on the disk beyond what
// the file holds. A torn tail (a last record cut short, a definition without its value, or zero
// bytes a power loss left where the system had extended the file but not yet written it) is cut
// off in place. Compact replaces the file by the newest messages, to keep it from growing past the
// history it stands for: through a new file of a unique name with the old one's permission bits,
// forced to the disk, renamed over the old one, and the directory forced to the disk after it; when
// that fails (a full disk, any write error) the old file stays in use as it was. Appends are
// written through to the system but not forced to the disk (no fsync per post), so they survive a
// crash of the server, not necessarily one of the machine. Every error text names the file that
// failed.
//
// A HistoryFile is used by one thread at a time.
#ifndef TALKERY_SERVER_HISTORY_FILE_H_
#define TALKERY_SERVER_HISTORY_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // messages into `messages`; the file keeps all of them (records() says how many) until it is
  // compacted. A torn tail is cut off with a log line, and every message before it is kept: a last
  // record whose count claims more bytes than the file still holds, a file that ends inside a
  // count or after the definition that precedes a value (a write cut short by a crash), or only
  // zero bytes from the end of the last whole record to the end of the file. Any other unreadable
  // part, a record over `max_record` bytes included, is damage: Open then fails naming the offset,
  // and leaves the file as it is. Fails too when another process holds the lock. A file whose
  // definition of Message is not the one this server writes is compacted at once (and Open fails
  // when that fails), so that every value appended matches the definition on the file.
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

  // Replaces the file's contents by `messages`. On failure the old file stays in use as it was.
  base::Error Compact(std::span<const std::shared_ptr<const chat::Message>> messages);

  // Messages in the file.
  std::size_t records() const;

  // For tests: `hook` (when not empty) runs at the start of every Append and Compact of every
  // history file, on the thread that does the file's work, so that a test can make that work slow.
  static void SetWorkHookForTest(std::function<void()> hook);

 private:
  class Impl;
  explicit HistoryFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace server

#endif  // TALKERY_SERVER_HISTORY_FILE_H_
