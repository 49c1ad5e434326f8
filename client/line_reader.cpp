/*
 * Splits a byte stream into lines using one buffer that is compacted and grown as needed. ReadLine
 * searches the unscanned bytes for a line feed, lets TakeLine cut the line out, and reads more
 * only when none is found. Stop releases the buffer and makes later calls return nothing.
 */
#include "client/line_reader.h"

#include <algorithm>
#include <cstring>

namespace client {

LineReader::LineReader(InputSource& source) : source_(source), buffer_(kInitialBufferSize) {}

std::string LineReader::TakeLine(std::size_t end, std::size_t next_start) {
  std::size_t line_end = end;
  // The start_ check keeps an empty line from looking at a byte before it. For "ab\r\n" at 0, end
  // is 3 and the line is "ab".
  if (line_end > start_ && buffer_[line_end - 1] == '\r') --line_end;
  std::string line(buffer_.data() + start_, line_end - start_);
  start_ = next_start;
  scanned_ = next_start;
  return line;
}

void LineReader::Stop(base::Error error) {
  stopped_ = true;
  error_ = std::move(error);
  buffer_ = {};
  start_ = end_ = scanned_ = 0;
}

std::optional<std::string> LineReader::ReadLine() {
  while (!stopped_) {
    const char* const data = buffer_.data();
    const void* feed = std::memchr(data + scanned_, '\n', end_ - scanned_);
    if (feed != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(feed) - data);
      return TakeLine(at, at + 1);
    }
    scanned_ = end_;
    if (at_end_) {
      // The next call finds start_ equal to end_ and stops without an error.
      if (start_ < end_) return TakeLine(end_, end_);
      Stop(base::Error());
      break;
    }

    // More bytes are needed: move the unfinished line to the front, grow the buffer if the line
    // already fills it, then read.
    if (start_ > 0) {
      std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
      end_ -= start_;
      scanned_ = end_;
      start_ = 0;
    }
    if (end_ == buffer_.size()) {
      // Doubling from 4096 reaches 65536 in four steps; a full buffer of that size without a line
      // feed ends the reader.
      if (buffer_.size() >= kMaxLineSize) {
        Stop(base::Error::Failure("input: token too long"));
        break;
      }
      buffer_.resize(std::min(buffer_.size() * 2, kMaxLineSize));
    }
    auto read = source_.Read(std::span<char>(buffer_).subspan(end_));
    if (!read.ok()) {
      Stop(read.error());
      break;
    }
    if (*read == 0) {
      at_end_ = true;
    } else {
      end_ += *read;
    }
  }
  return std::nullopt;
}

}  // namespace client
