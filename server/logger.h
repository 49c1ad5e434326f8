// Logger: the server's log, one line per event (a connection opened or closed, an error).
//
// Each line starts with the time in UTC and goes to the writer in one piece, so lines from several
// threads never mix. Callers never pass message contents: only peers, counts and reasons.
#ifndef TALKERY_SERVER_LOGGER_H_
#define TALKERY_SERVER_LOGGER_H_

#include <chrono>
#include <cstdint>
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

// Keeps a kind of line that a peer can repeat at will (refused connections, refused posts, unknown
// methods) from flooding the log: a burst of lines, then a few per second. A line let through
// after others were held back says how many.
class LogLimiter {
 public:
  LogLimiter(int burst = 20, int per_second = 5) : burst_(burst), per_second_(per_second) {}
  // Logs `text` if the rate allows it.
  void Log(Logger& log, std::string_view text);

 private:
  const int burst_;
  const int per_second_;
  std::mutex mutex_;
  double tokens_ = -1;  // guarded by mutex_; below zero before the first line
  std::chrono::steady_clock::time_point last_;  // guarded by mutex_
  std::uint64_t held_back_ = 0;                 // guarded by mutex_
};

// `text` made safe for a log line: printable ASCII kept, every other byte written as \xNN, and
// cut to at most `limit` bytes of the original with "..." after it.
std::string Printable(std::string_view text, std::size_t limit = 64);

}  // namespace server

#endif  // TALKERY_SERVER_LOGGER_H_
