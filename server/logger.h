// Logger: the server's log, one line per event (a connection opened or closed, an error).
//
// Each line starts with the time in UTC and goes to the writer in one piece, so lines from several
// threads never mix. Callers never pass message contents: only peers, counts and reasons.
#ifndef TALKERY_SERVER_LOGGER_H_
#define TALKERY_SERVER_LOGGER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace server {

class Logger {
 public:
  // `write` receives each finished line, ending with a line feed.
  explicit Logger(std::function<void(std::string_view)> write);

  // A logger writing to standard error.
  static Logger ToStandardError();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  Logger(Logger&&) = default;

  // Logs `text` (one line; line breaks in it are replaced by spaces). Safe from any thread.
  void Log(std::string_view text);

 private:
  std::function<void(std::string_view)> write_;
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

// `text` made safe for a log line: printable ASCII kept, every other byte written as \xNN, and
// cut to at most `limit` bytes of the original with "..." after it.
std::string Printable(std::string_view text, std::size_t limit = 64);

}  // namespace server

#endif  // TALKERY_SERVER_LOGGER_H_
