// FramedSource: reads a stream of count-prefixed messages from another source, one message at a
// time and within a size limit.
//
// It hands out the bytes of the inner source unchanged, but a single Read never goes past the end
// of the message it is in, so a stream decoder reading through it never holds bytes of a message
// it has not started: after a Decode, offset() is exactly where the next message begins. A message
// whose count exceeds the limit is refused before any byte of its count is handed out, so the
// reader never reserves memory for it; from then on every Read fails with the same error.
#ifndef TALKERY_SERVER_FRAMED_SOURCE_H_
#define TALKERY_SERVER_FRAMED_SOURCE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "wire/byte_io.h"

namespace server {

class FramedSource final : public wire::ByteSource {
 public:
  // `inner` is borrowed and must outlive this source.
  FramedSource(wire::ByteSource& inner, std::uint64_t max_message);
  FramedSource(const FramedSource&) = delete;
  FramedSource& operator=(const FramedSource&) = delete;

  wire::IoResult Read(std::span<std::uint8_t> bytes) override;

  // Bytes handed out so far.
  std::uint64_t offset() const { return offset_; }
  // Whether bytes have arrived from the inner source that were not handed out yet.
  bool has_buffered() const { return begin_ < end_; }

 private:
  // Makes at least `want` bytes available in the buffer unless the inner source ends or fails
  // first; returns whether it managed.
  bool Fill(std::size_t want);
  // At a message boundary: reads the next count and sets frame_left_.
  bool StartFrame();

  wire::ByteSource& inner_;
  const std::uint64_t max_message_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t begin_ = 0;         // first byte not yet handed out
  std::size_t end_ = 0;           // end of the bytes read from the inner source
  std::uint64_t frame_left_ = 0;  // bytes of the current message (count included) not handed out
  std::uint64_t offset_ = 0;
  base::Error inner_error_;  // how the inner source ended, handed on once its bytes are out
  base::Error error_;        // a refused message: returned by every later Read
};

}  // namespace server

#endif  // TALKERY_SERVER_FRAMED_SOURCE_H_
