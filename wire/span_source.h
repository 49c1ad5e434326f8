// SpanSource: a ByteSource over bytes already in memory, such as a file read whole or a buffer
// received by other means.
//
// The bytes are borrowed and must outlive the source. By default the source lends them (Peek and
// Consume), so a decoder reads every whole message where it lies, without copying it. Read hands
// out at most `max_read` bytes at a time; at the end of the bytes it returns base::EndOfStream().
#ifndef TALKERY_WIRE_SPAN_SOURCE_H_
#define TALKERY_WIRE_SPAN_SOURCE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "wire/byte_io.h"

namespace wire {

class SpanSource final : public ByteSource {
 public:
  struct Options {
    // The most bytes one Read gives (at least 1): small values feed a reader in pieces.
    std::size_t max_read = std::numeric_limits<std::size_t>::max();
    // Whether Peek shows the bytes; when not, everything goes through Read, as from a socket.
    bool lends = true;
  };

  explicit SpanSource(std::span<const std::uint8_t> bytes) : SpanSource(bytes, Options{}) {}
  SpanSource(std::span<const std::uint8_t> bytes, Options options)
      : rest_(bytes),
        max_read_(std::max<std::size_t>(options.max_read, 1)),
        lends_(options.lends) {}

  IoResult Read(std::span<std::uint8_t> out) override {
    if (rest_.empty()) return {0, base::EndOfStream()};
    const std::size_t n = std::min({out.size(), rest_.size(), max_read_});
    std::memcpy(out.data(), rest_.data(), n);
    rest_ = rest_.subspan(n);
    return {n, {}};
  }

  std::span<const std::uint8_t> Peek() override {
    return lends_ ? rest_ : std::span<const std::uint8_t>();
  }
  void Consume(std::size_t n) override { rest_ = rest_.subspan(std::min(n, rest_.size())); }

  // The bytes not yet read or consumed.
  std::size_t remaining() const { return rest_.size(); }

 private:
  std::span<const std::uint8_t> rest_;
  std::size_t max_read_;
  bool lends_;
};

}  // namespace wire

#endif  // TALKERY_WIRE_SPAN_SOURCE_H_
