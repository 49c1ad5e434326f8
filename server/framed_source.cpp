/*
 * Parses the count at each message boundary out of a small buffer, then clips the caller's reads
 * to what is left of that message. Read calls StartFrame once frame_left_ is down to zero, and
 * both refill the buffer through Fill. An error of the inner source waits in inner_error_ until
 * the buffered bytes are gone.
 */
#include "server/framed_source.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace server {

FramedSource::FramedSource(wire::ByteSource& inner, std::uint64_t max_message)
    : inner_(inner), max_message_(max_message) {}

bool FramedSource::Fill(std::size_t want) {
  if (end_ - begin_ >= want) return true;
  // Moving the unread bytes to the front leaves room for a whole count, at most 9 bytes, in one
  // piece.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < want && inner_error_.ok()) {
    wire::IoResult r = inner_.Read({buffer_.data() + end_, buffer_.size() - end_});
    end_ += r.count;
    if (!r.error.ok()) {
      inner_error_ = std::move(r.error);
    } else if (r.count == 0) {
      // A read of nothing without an error counts as the end, or this loop could spin forever.
      inner_error_ = base::EndOfStream();
    }
  }
  return end_ >= want;
}

bool FramedSource::StartFrame() {
  if (!Fill(1)) return false;
  const std::uint8_t first = buffer_[begin_];
  std::size_t header = 1;
  std::uint64_t count = first;
  if (first > 0x7F) {
    // The first byte is the negated number of big-endian count bytes after it: FE 01 00 gives
    // extra 2, header 3 and count 256, so frame_left_ becomes 259.
    const std::size_t extra = 256u - first;
    if (extra > 8) {
      error_ = base::Error::Failure("malformed message count");
      return false;
    }
    header += extra;
    // A count cut short by the end of the stream is handed out as it is; the reader then finds
    // the stream ended inside a message.
    if (!Fill(header)) {
      frame_left_ = end_ - begin_;
      return frame_left_ > 0;
    }
    count = 0;
    for (std::size_t i = 1; i < header; ++i)
      count = (count << 8) | buffer_[begin_ + i];
  }
  if (count > max_message_) {
    error_ = base::Error::Failure("message of " + std::to_string(count) +
                                  " bytes exceeds the limit of " + std::to_string(max_message_) +
                                  " bytes");
    return false;
  }
  frame_left_ = header + count;
  return true;
}

wire::IoResult FramedSource::Read(std::span<std::uint8_t> bytes) {
  if (!error_.ok()) return {0, error_};
  if (bytes.empty()) return {};
  if (frame_left_ == 0 && !StartFrame()) {
    if (!error_.ok()) return {0, error_};
    return {0, inner_error_};
  }
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), frame_left_));
  std::size_t got = 0;
  if (begin_ < end_) {
    got = std::min(want, end_ - begin_);
    std::memcpy(bytes.data(), buffer_.data() + begin_, got);
    begin_ += got;
  } else if (inner_error_.ok()) {
    // Nothing buffered: large reads go straight to the caller, small ones through the buffer.
    if (want >= buffer_.size()) {
      wire::IoResult r = inner_.Read(bytes.first(want));
      got = r.count;
      if (!r.error.ok()) {
        inner_error_ = std::move(r.error);
      } else if (r.count == 0) {
        inner_error_ = base::EndOfStream();
      }
    } else {
      begin_ = end_ = 0;
      // Waits for one byte but may take in up to 4096, later messages included; want keeps those
      // back.
      Fill(1);
      got = std::min(want, end_ - begin_);
      std::memcpy(bytes.data(), buffer_.data() + begin_, got);
      begin_ += got;
    }
  }
  frame_left_ -= got;
  offset_ += got;
  // An error that arrived together with bytes is not reported here, but by the next call that
  // finds none.
  if (got == 0) return {0, inner_error_};
  return {got, {}};
}

}  // namespace server
