/*
 * Builds log lines, limits how often a repeated kind is written and escapes text for them.
 * Logger::Log stamps a line and hands it to the writer under its mutex. LogLimiter::Log decides
 * under a mutex of its own and releases it before calling Logger::Log, so a slow writer does not
 * hold up callers whose lines are being dropped.
 */
#include "server/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

namespace server {
namespace {

std::string TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal that interrupts the call before anything is written is no failure, so the write is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report a failing log
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Logger::Logger(std::function<void(std::string_view)> write) : write_(std::move(write)) {}

Logger Logger::ToStandardError() {
  return Logger([](std::string_view line) { WriteAll(STDERR_FILENO, line); });
}

void Logger::Log(std::string_view text) {
  std::string line = TimeStamp();
  line += ' ';
  for (char c : text)
    line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::lock_guard lock(*mutex_);
  write_(line);
}

void LogLimiter::Log(Logger& log, std::string_view text) {
  std::uint64_t held_back = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Before the first line last_ holds no usable time, so the bucket starts full instead of being
    // refilled from it.
    if (tokens_ < 0) {
      tokens_ = burst_;
    } else {
      const double seconds = std::chrono::duration<double>(now - last_).count();
      // With the defaults of 20 and 5, an empty bucket holds 2.5 tokens after half a second and is
      // full after four seconds.
      tokens_ = std::min<double>(burst_, tokens_ + seconds * per_second_);
    }
    last_ = now;
    if (tokens_ < 1) {
      ++held_back_;
      return;
    }
    tokens_ -= 1;
    held_back = std::exchange(held_back_, 0);
  }
  if (held_back == 0) {
    log.Log(text);
  } else {
    log.Log(std::string(text) + " (" + std::to_string(held_back) +
            " similar lines left out before this one)");
  }
}

std::string Printable(std::string_view text, std::size_t limit) {
  std::string out;
  const std::size_t shown = std::min(text.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so an escape in the output cannot be confused with the same
    // characters in the input.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += static_cast<char>(byte);
    } else {
      // Four characters, such as \x0A, and the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  if (shown < text.size()) out += "...";
  return out;
}

}  // namespace server
